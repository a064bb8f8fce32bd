/*
 * Prints the total area of two rooms: 12 + 10 gives 22.0.
 */
#include <stdio.h>

#include "shapes.h"

static void report(double area) { printf("total area: %.1f\n", area); }

int main(void) {
  rect rooms[2] = {{3, 4}, {2, 5}};
  report(rooms_area(rooms, 2));
  return 0;
}
