import type { Shape } from "./shapes";

export const UNIT = "cm²";

export function formatTotal(shapes: Shape[]): string {
  const total = shapes.reduce((sum, s) => sum + s.area(), 0);
  return `${total.toFixed(1)} ${UNIT}`;
}
