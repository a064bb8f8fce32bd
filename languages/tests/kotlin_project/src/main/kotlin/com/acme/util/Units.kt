package com.acme.util

typealias Meters = Double

object Units {
    const val PI = 3.14159

    fun toCentimeters(m: Meters): Double = m * 100
}

fun Double.squared(): Double = this * this
