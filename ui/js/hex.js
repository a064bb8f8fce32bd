// Hex geometry of the code map: flat-topped hexagons of circumradius 3 at
// axial cells (q, r), the frame in which the server writes region hulls.
export const RADIUS = 3;
export const SQRT3 = Math.sqrt(3);

export function centreX(q) { return 4.5 * q; }
export function centreY(q, r) { return 3 * SQRT3 * (r + 0.5 * q); }

// Corner offsets of a flat-topped hexagon, corner k at k * 60 degrees.
export const CORNERS = Array.from({ length: 6 }, (_, k) => [RADIUS * Math.cos(k * Math.PI / 3), RADIUS * Math.sin(k * Math.PI / 3)]);

// The cell holding plane point (x, y): axial coordinates by cube rounding.
export function cellAt(x, y) {
  const qf = x / 4.5;
  const rf = y / (3 * SQRT3) - qf / 2;
  const sf = -qf - rf;
  let q = Math.round(qf), r = Math.round(rf);
  const s = Math.round(sf);
  const dq = Math.abs(q - qf), dr = Math.abs(r - rf), ds = Math.abs(s - sf);
  if (dq > dr && dq > ds) q = -r - s;
  else if (dr > ds) r = -q - s;
  return [q, r];
}

// A numeric key for a cell, for maps from cells to nodes.
export function cellKey(q, r) { return (q + 1048576) * 2097152 + (r + 1048576); }
