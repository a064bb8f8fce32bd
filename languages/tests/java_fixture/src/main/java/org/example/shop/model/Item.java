package org.example.shop.model;

/** One line of an order: a product and how many of it. */
public record Item(String product, int quantity, long unitCents) {
    public long totalCents() {
        return quantity * unitCents;
    }
}
