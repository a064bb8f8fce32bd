package org.example.app;

import org.example.shop.*;
import org.example.shop.model.Item;
import static org.example.shop.model.Money.format;

public class Main {
    public static void main(String[] args) {
        Order order = new DiscountedOrder(10).add(new Item("tea", 2, 350));
        order.add(new Item("cake", 1, 420)).pay();
        System.out.println(order.formatted() + " " + format(order.totalCents()));
        report(order);
    }

    static void report(Order order) {
        Order.Status s = Order.Status.OPEN;
        System.out.println(s + ": " + order.totalCents());
    }
}
