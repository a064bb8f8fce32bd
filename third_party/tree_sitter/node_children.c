// See tree_sitter_children.h. The walk mirrors the runtime's tree cursor
// (tree_cursor.c): the same visibility test, positions, aliases and field
// lookup, over an explicit stack of the hidden nodes it is inside.
#include "tree_sitter_children.h"

#include <stdlib.h>
#include <string.h>

#include "./language.h"
#include "./length.h"
#include "./subtree.h"
#include "./tree.h"

typedef struct {
  Subtree parent;
  uint32_t child_index;
  uint32_t structural_child_index;
  Length position;  // start of children[child_index]
  // The field that a child of this hidden node falls back to when it fills
  // none of the node's own fields: the field the hidden node fills, or
  // that of the node around it (0 at the node whose children are visited).
  TSFieldId inherited_field;
} ChildFrame;

// The field of the child at `structural_index` of `parent` itself: the first
// entry of the field map that is not inherited and names that child.
static TSFieldId own_field(const TSLanguage *language, Subtree parent, uint32_t structural_index) {
  const TSFieldMapEntry *map = NULL;
  const TSFieldMapEntry *end = NULL;
  ts_language_field_map(language, parent.ptr->production_id, &map, &end);
  for (; map < end; map++) {
    if (!map->inherited && map->child_index == structural_index) return map->field_id;
  }
  return 0;
}

static void start_frame(ChildFrame *frame, Subtree parent, Length position, TSFieldId inherited) {
  frame->parent = parent;
  frame->child_index = 0;
  frame->structural_child_index = 0;
  frame->position = position;
  frame->inherited_field = inherited;
}

bool ts_node_visit_children(TSNode node, bool with_fields,
                            void (*visit)(void *context, const TSChildEntry *entry),
                            void *context) {
  const Subtree *root = (const Subtree *)node.id;
  if (root == NULL || ts_subtree_child_count(*root) == 0) return true;
  const TSLanguage *language = node.tree->language;

  // Hidden nodes nest about log2 of a list's length deep; the inline frames
  // cover any real file, the heap any other.
  enum { kInlineFrames = 64 };
  ChildFrame inline_frames[kInlineFrames];
  ChildFrame *frames = inline_frames;
  uint32_t capacity = kInlineFrames;
  uint32_t depth = 1;
  const Length start = {ts_node_start_byte(node), ts_node_start_point(node)};
  start_frame(&frames[0], *root, start, 0);
  bool ok = true;

  while (depth > 0) {
    ChildFrame *frame = &frames[depth - 1];
    const Subtree parent = frame->parent;
    if (frame->child_index == parent.ptr->child_count) {
      depth--;
      continue;
    }
    const Subtree *child = &ts_subtree_children(parent)[frame->child_index];
    const uint32_t structural_index = frame->structural_child_index;
    const Length position = frame->position;
    const bool extra = ts_subtree_extra(*child);
    const TSSymbol *aliases = ts_language_alias_sequence(language, parent.ptr->production_id);
    bool visible = ts_subtree_visible(*child);
    if (!extra) {
      if (aliases) visible |= aliases[structural_index] != 0;
      frame->structural_child_index++;
    }
    frame->position = length_add(frame->position, ts_subtree_size(*child));
    frame->child_index++;
    if (frame->child_index < parent.ptr->child_count) {
      frame->position = length_add(frame->position,
                                   ts_subtree_padding(ts_subtree_children(parent)[frame->child_index]));
    }

    if (visible) {
      TSChildEntry entry;
      const TSSymbol alias =
          extra ? 0 : ts_language_alias_at(language, parent.ptr->production_id, structural_index);
      entry.node = ts_node_new(node.tree, child, position, alias);
      entry.field = 0;
      if (with_fields && !extra) {
        entry.field = own_field(language, parent, structural_index);
        if (entry.field == 0) entry.field = frame->inherited_field;
      }
      visit(context, &entry);
      continue;
    }
    if (ts_subtree_visible_child_count(*child) == 0) continue;

    // A hidden node: its children come next, in place of it.
    TSFieldId inherited = 0;
    if (with_fields && !extra) {
      inherited = own_field(language, parent, structural_index);
      if (inherited == 0) inherited = frame->inherited_field;
    }
    if (depth == capacity) {
      const uint32_t grown = capacity * 2;
      ChildFrame *bigger = (ChildFrame *)malloc(sizeof(ChildFrame) * grown);
      if (bigger == NULL) {
        ok = false;
        break;
      }
      memcpy(bigger, frames, sizeof(ChildFrame) * depth);
      if (frames != inline_frames) free(frames);
      frames = bigger;
      capacity = grown;
    }
    start_frame(&frames[depth], *child, position, inherited);
    depth++;
  }
  if (frames != inline_frames) free(frames);
  return ok;
}
