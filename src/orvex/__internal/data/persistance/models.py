"""Rows of the local database."""
from sqlalchemy import Column, Index, Integer, String, text
from sqlalchemy.orm import declarative_base

Base = declarative_base()

# What must be unique is an index in the database, so that concurrent writers cannot get round
# it. The same definitions repair a database made before them (see config.py).
ALGORITHM_NAME_INDEX = "uq_algorithms_name"
ONE_MACHINE_INDEX = "uq_machines_one"
# Every row has an id, so this expression is the same for all of them: at most one row fits.
ONE_MACHINE_EXPRESSION = "(id IS NOT NULL)"


class Algorithm(Base):
    """An algorithm installed on this host."""

    __tablename__ = "algorithms"
    __table_args__ = (Index(ALGORITHM_NAME_INDEX, "name", unique=True),)

    id = Column(Integer, primary_key=True)
    name = Column(String, nullable=False)
    field_name = Column(String)
    subfield_name = Column(String)
    label_format = Column(String)


class Machine(Base):
    """This host's registration on the platform: one row at most."""

    __tablename__ = "machines"
    __table_args__ = (Index(ONE_MACHINE_INDEX, text(ONE_MACHINE_EXPRESSION), unique=True),)

    id = Column(Integer, primary_key=True)
    uuid = Column(String)
    project_key = Column(String)


class Account(Base):
    """The platform account logged in on this host (its token is kept apart, in the token file)."""

    __tablename__ = "accounts"

    id = Column(Integer, primary_key=True)
    username = Column(String)
    project_key = Column(String)
