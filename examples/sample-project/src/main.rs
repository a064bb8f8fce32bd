mod geometry;

use geometry::shapes::{Circle, Rectangle, Shape};
use geometry::total_area;

fn describe(shape: &dyn Shape) -> String {
    format!("{} with area {:.2}", shape.name(), shape.area())
}

fn main() {
    let shapes: Vec<Box<dyn Shape>> = vec![
        Box::new(Circle::new(1.5)),
        Box::new(Rectangle::new(2.0, 3.0)),
    ];
    for shape in &shapes {
        println!("{}", describe(shape.as_ref()));
    }
    println!("total area: {:.2}", total_area(&shapes));
}
