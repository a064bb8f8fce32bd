pub mod shapes;

use shapes::Shape;

/// The sum of the areas of `shapes`.
pub fn total_area(shapes: &[Box<dyn Shape>]) -> f64 {
    shapes.iter().map(|s| s.area()).sum()
}
