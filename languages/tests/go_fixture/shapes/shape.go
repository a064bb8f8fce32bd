// Package shapes holds the shapes of the fixture.
package shapes

import "math"

// Shape is anything with an area.
type Shape interface {
	Area() float64
	Name() string
}

// Named is embedded by every shape.
type Named struct {
	Label string
}

func (n Named) Name() string { return n.Label }

type Circle struct {
	Named
	R float64
}

func (c *Circle) Area() float64 { return math.Pi * c.R * c.R }

// Square implements Shape with value receivers.
type Square struct {
	Named
	Side float64
}

func (s Square) Area() float64 { return s.Side * s.Side }

type Meters = float64

type ID int

func NewCircle(label string, r float64) *Circle {
	return &Circle{Named: Named{Label: label}, R: r}
}
