package store

import (
	"fmt"

	sh "example.com/fixture/shapes"
)

type Store struct {
	items []sh.Shape
	last  *sh.Circle
}

var Default = &Store{}

func (s *Store) Add(x sh.Shape) { s.items = append(s.items, x) }

func (s *Store) AddCircle(label string, r float64) *sh.Circle {
	c := sh.NewCircle(label, r)
	c.Grow(1)
	s.last = c
	s.Add(c)
	return c
}

func (s *Store) Sum() float64 {
	fmt.Println(s.last.Name())
	return sh.Total(s.items)
}
