// Colours for node kinds and folders: fixed ones for the common kinds, and
// evenly spread hues for everything else.
const KIND_COLOURS = {
  FUNCTION: "#3b82c4", METHOD: "#2a9d8f", CLASS: "#e76f51", STRUCT: "#f4a261", TRAIT: "#9b5de5",
  ENUM: "#e9c46a", MODULE: "#8d99ae", INTERFACE: "#c77dff", TYPE_ALIAS: "#b08968", IMPL_BLOCK: "#6c757d",
  CONSTRUCTOR: "#ef476f", MACRO: "#06a77d", NAMESPACE: "#577590", CLOSURE: "#90be6d", LAMBDA: "#90be6d",
  ASYNC_FUNCTION: "#4361ee", VARIABLE: "#adb5bd",
};

function hashText(text) {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) { h ^= text.charCodeAt(i); h = Math.imul(h, 16777619); }
  return h >>> 0;
}

export function hueColour(text, saturation = 55, lightness = 55) {
  const hue = (hashText(text) * 0.618033988749895 * 360) % 360;
  return `hsl(${hue.toFixed(1)} ${saturation}% ${lightness}%)`;
}

export function kindColour(kind) { return KIND_COLOURS[kind] || hueColour(kind, 45, 50); }

// Folders: the same top folder keeps one hue family, deeper folders shift it.
export function folderColour(dir) {
  const parts = dir.split("/").filter(Boolean);
  const top = parts.slice(0, 2).join("/");
  const base = (hashText(top) * 0.618033988749895 * 360) % 360;
  const shift = parts.length > 2 ? ((hashText(dir) % 40) - 20) : 0;
  return `hsl(${((base + shift + 360) % 360).toFixed(1)} 60% ${parts.length > 2 ? 50 : 58}%)`;
}
