package com.acme.shapes

import com.acme.util.Units
import com.acme.util.squared

data class Circle(val radius: Double) : Shape {
    override val name = "circle"

    override fun area(): Double = Units.PI * radius.squared()

    companion object {
        fun unit(): Circle = Circle(1.0)
    }
}

class Square(private val side: Double) : Polygon(4) {
    override val name: String
        get() = "square"

    override fun area(): Double = side.squared()

    override fun perimeter(): Double = 4 * side
}

enum class Kind(val label: String) {
    ROUND("round"),
    ANGULAR("angular");

    fun shout(): String = label.uppercase()
}
