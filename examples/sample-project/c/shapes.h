/* A small C library: rectangles and their areas. */
#ifndef SHAPES_H
#define SHAPES_H

#define SHAPES_MAX 16

typedef struct {
  double width;
  double height;
} rect;

double rect_area(const rect *r);
double rooms_area(const rect *rects, int count);

#endif
