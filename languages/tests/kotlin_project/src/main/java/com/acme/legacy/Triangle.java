package com.acme.legacy;

import com.acme.shapes.Shape;
import com.acme.util.Logger;

/** A shape written in Java that logs through the Kotlin logger. */
public class Triangle implements Shape {
    private final double base;
    private final double height;

    public Triangle(double base, double height) {
        this.base = base;
        this.height = height;
    }

    public String getName() {
        return "triangle";
    }

    public double area() {
        return base * height / 2;
    }

    public int report() {
        Logger log = new Logger("legacy");
        log.info(describe());
        return log.count();
    }
}
