from .format import money


class Ledger:
    def __init__(self):
        self.lines = []

    def add(self, customer, amount):
        self.lines.append((customer, amount))

    def per_customer(self):
        totals = {}
        for customer, amount in self.lines:
            totals[customer] = totals.get(customer, 0) + amount
        return totals


def total_of(ledger):
    return money(sum(ledger.per_customer().values()))
