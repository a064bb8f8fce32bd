// The children of a syntax tree node in one pass, as a tree cursor visits
// them, without the cursor's cost per child: a cursor re-derives its place
// at every step, and in the long lists that the runtime keeps as nested
// hidden nodes that costs a walk up and down those nodes for each child.
#pragma once

#include <stdbool.h>

#include <tree_sitter/api.h>

#ifdef __cplusplus
extern "C" {
#endif

// One child: the node as ts_tree_cursor_current_node gives it and, when
// asked for, the field id that ts_tree_cursor_current_field_id gives (0
// when the child fills no field or fields were not asked for).
typedef struct {
  TSNode node;
  TSFieldId field;
} TSChildEntry;

// Calls `visit(context, &entry)` for each child of `node` in the order that
// ts_tree_cursor_goto_first_child and ts_tree_cursor_goto_next_sibling visit
// them from a cursor reset to `node`: the visible children, those inside
// hidden nodes included, extras included. Returns false only when memory
// for deeply nested hidden nodes cannot be had (the children visited so far
// were visited).
bool ts_node_visit_children(TSNode node, bool with_fields,
                            void (*visit)(void *context, const TSChildEntry *entry),
                            void *context);

#ifdef __cplusplus
}
#endif
