package org.example.shop;

import java.util.ArrayList;
import java.util.List;
import org.example.shop.model.Item;
import org.example.shop.model.Priced;

public class Order implements Priced {
    public enum Status { OPEN, PAID }

    private final List<Item> items = new ArrayList<>();
    private Status status = Status.OPEN;

    public Order add(Item item) {
        items.add(item);
        return this;
    }

    @Override
    public long totalCents() {
        long sum = 0;
        for (Item item : items) {
            sum += item.totalCents();
        }
        return sum;
    }

    public void pay() {
        status = Status.PAID;
    }
}
