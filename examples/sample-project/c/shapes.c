/*
 * Computes rectangle areas; a sum takes in at most SHAPES_MAX rectangles.
 */
#include "shapes.h"

double rect_area(const rect *r) { return r->width * r->height; }

double rooms_area(const rect *rects, int count) {
  double sum = 0;
  for (int i = 0; i < count && i < SHAPES_MAX; ++i) sum += rect_area(&rects[i]);
  return sum;
}
