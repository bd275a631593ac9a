"""Rows of the local database."""
from sqlalchemy import Column, Integer, String
from sqlalchemy.orm import declarative_base

Base = declarative_base()


class Algorithm(Base):
    """An algorithm installed on this host."""

    __tablename__ = "algorithms"

    id = Column(Integer, primary_key=True)
    name = Column(String, nullable=False)
    field_name = Column(String)
    subfield_name = Column(String)
    label_format = Column(String)


class Machine(Base):
    """This host's registration on the platform."""

    __tablename__ = "machines"

    id = Column(Integer, primary_key=True)
    uuid = Column(String)
    project_key = Column(String)


class Account(Base):
    """The platform account logged in on this host (its token is kept apart, in the token file)."""

    __tablename__ = "accounts"

    id = Column(Integer, primary_key=True)
    username = Column(String)
    project_key = Column(String)
