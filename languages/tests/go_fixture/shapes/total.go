package shapes

// Total adds the areas of the shapes.
func Total(all []Shape) float64 {
	sum := 0.0
	for _, s := range all {
		sum += s.Area()
	}
	return sum
}

func (c *Circle) Grow(by float64) { c.R += by }
