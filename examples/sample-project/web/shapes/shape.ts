// The shapes of the web front: a base class and one kind of shape.
export abstract class Shape {
  abstract area(): number;

  describe(): string {
    return `${this.name()} of area ${this.area().toFixed(2)}`;
  }

  protected abstract name(): string;
}

export class Circle extends Shape {
  constructor(private readonly radius: number) {
    super();
  }

  area(): number {
    return Math.PI * this.radius * this.radius;
  }

  protected name(): string {
    return "circle";
  }
}
