package com.acme.shapes

/** Anything with an area. */
interface Shape {
    val name: String

    fun area(): Double

    fun describe(): String = "$name of area ${area()}"
}

sealed class Polygon(val sides: Int) : Shape {
    abstract fun perimeter(): Double
}
