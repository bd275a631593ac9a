"""HTTP calls of the algorithm clients."""
from typing import Any, Optional, Tuple, Type

class DeepLearningAPI:
    @staticmethod
    def call_api(instance: Any, url: str, data: Optional[Any] = None) -> Tuple[Any, int]: ...
    @staticmethod
    def raise_call_error(instance: Any, data: Any, error_class: Type[BaseException]) -> None: ...
