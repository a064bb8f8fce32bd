from reports import Ledger, total_of


def main():
    ledger = Ledger()
    ledger.add("acme", 1250)
    print(total_of(ledger))


if __name__ == "__main__":
    main()
