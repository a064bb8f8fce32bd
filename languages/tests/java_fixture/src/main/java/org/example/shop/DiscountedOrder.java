package org.example.shop;

public class DiscountedOrder extends Order {
    private final int percent;

    public DiscountedOrder(int percent) {
        super();
        this.percent = percent;
    }

    @Override
    public long totalCents() {
        return super.totalCents() * (100 - percent) / 100;
    }
}
