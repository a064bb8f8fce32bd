package com.acme.app

import com.acme.shapes.*
import com.acme.util.Logger as Log
import com.acme.util.Units

class Report(private val log: Log) {
    fun add(shape: Shape) {
        log.info(shape.describe())
    }

    fun total(shapes: List<Shape>): Double = shapes.sumOf { it.area() }
}

fun main() {
    val log = Log("report")
    val report = Report(log)
    val circle = Circle.unit()
    report.add(circle)
    report.add(Square(2.0))
    println(Units.toCentimeters(report.total(listOf(circle))))
    println(Kind.ROUND.shout())
}
