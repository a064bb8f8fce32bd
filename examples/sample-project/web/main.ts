import { Circle } from "./shapes";
import * as format from "./format";

export function report(radii: number[]): string[] {
  const shapes = radii.map((r) => new Circle(r));
  return [...shapes.map((s) => s.describe()), format.formatTotal(shapes)];
}

console.log(report([1, 2]).join("\n"));
