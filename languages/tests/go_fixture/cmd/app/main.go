package main

import (
	"fmt"

	"example.com/fixture/shapes"
	"example.com/fixture/store"
)

func run(st *store.Store) float64 {
	st.AddCircle("a", 2).Grow(3)
	st.Add(shapes.Square{Side: 2})
	report := st.Sum
	return report()
}

func main() {
	fmt.Println(run(store.Default))
	store.Default.Add(shapes.NewCircle("b", 1))
}
