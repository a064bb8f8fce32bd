package com.acme.util

class Logger(private val tag: String) {
    private val lines = mutableListOf<String>()

    fun info(message: String) {
        lines.add(format(message))
    }

    private fun format(message: String): String = "[$tag] $message"

    fun count(): Int = lines.size
}
