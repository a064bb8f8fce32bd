package org.example.shop.model;

/** Anything with a price in cents. */
public interface Priced {
    long totalCents();

    default String formatted() {
        return Money.format(totalCents());
    }
}
