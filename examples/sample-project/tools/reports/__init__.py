"""Invoice reports: totals per customer, printed by the command line."""
from .totals import Ledger, total_of

__all__ = ["Ledger", "total_of"]
