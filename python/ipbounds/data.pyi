from typing import Any, Dict, NamedTuple, Optional, Sequence, Union

import numpy as np
import pandas as pd

from ._core import Network

def frame_of(records: Any) -> pd.DataFrame: ...
def codes_of(net: Network, frame: pd.DataFrame, *, require_all: bool = ...) -> np.ndarray: ...
def learn(structure: Any, data: Any, s: float = ...) -> Network: ...
def infer_codes(net: Network, codes: np.ndarray, query: Any = ..., first: int = ...,
                method: str = ..., tolerance: float = ..., max_iterations: int = ...,
                damping: float = ..., budget: float = ..., threads: int = ...) -> pd.DataFrame: ...
def infer_many(self: Network, records: Any, query: Any = ..., *, method: str = ...,
               tolerance: float = ..., max_iterations: int = ..., damping: float = ...,
               budget: float = ..., threads: int = ...) -> pd.DataFrame: ...

class Classification(NamedTuple):
    table: pd.DataFrame
    figures: Dict[str, Any]

def classify_codes(net: Network, codes: np.ndarray, cls: str, first: int = ...,
                   threads: int = ...) -> Classification: ...
def classify(self: Network, records: Any, cls: str, *, threads: int = ...) -> Classification: ...
def evaluate(structure: Any, data: Any, cls: str, folds: int = ...,
             s: Union[float, Sequence[float]] = ..., *, seed: int = ..., threads: int = ...,
             records: bool = ...) -> Any: ...
