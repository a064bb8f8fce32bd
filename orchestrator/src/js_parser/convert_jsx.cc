/*
 * Turns parsed JSX into ESTree-style JSX nodes. Converter::jsx is the entry: it builds the opening
 * part with jsx_name and jsx_attributes, then the children, then the closing part. Braces go to
 * jsx_container, which hands the inner expression back to the converter, and nested elements
 * recurse into jsx. Attributes and children are gathered on a stack in the shared tree: take a
 * mark, push finished nodes, collapse them with array_from. A nested list must be collapsed before
 * its owner is pushed. Entities are decoded into the value, while raw keeps the source spelling.
 */
#include "js_parser/converter.h"

#include <string>

#include "support/utf8.h"

namespace tessary::js_parser {
namespace {

// The character an HTML entity of JSX text stands for (the common named
// ones and every numeric form); the entity itself when unknown.
void append_entity(std::string& out, std::string_view entity) {
  struct Named {
    std::string_view name;
    std::string_view text;
  };
  static constexpr Named kNamed[] = {
      {"&amp;", "&"},  {"&lt;", "<"},   {"&gt;", ">"},      {"&quot;", "\""},  {"&apos;", "'"},
      {"&nbsp;", "\xC2\xA0"}, {"&copy;", "\xC2\xA9"}, {"&reg;", "\xC2\xAE"}, {"&hellip;", "\xE2\x80\xA6"},
      {"&mdash;", "\xE2\x80\x94"}, {"&ndash;", "\xE2\x80\x93"}, {"&times;", "\xC3\x97"},
  };
  for (const Named& n : kNamed) {
    if (n.name == entity) {
      out += n.text;
      return;
    }
  }
  // Numeric forms need at least one character between `&#` and `;`, so the size must exceed 3;
  // this also makes reading entity[2] in the next step valid.
  if (entity.size() > 3 && entity[1] == '#') {
    const bool hex = entity[2] == 'x' || entity[2] == 'X';
    // Cuts off the prefix and the semicolon: `&#65;` has size 5 and gives substr(2, 2) = "65",
    // `&#x41;` has size 6 and gives substr(3, 2) = "41". `&#x;` leaves an empty string, which the
    // check below rejects.
    const std::string digits(entity.substr(hex ? 3 : 2, entity.size() - (hex ? 4 : 3)));
    char* end = nullptr;
    const unsigned long code = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
    // The whole digit string must be consumed and the code must lie within Unicode. A number too
    // large for strtoul comes back as ULONG_MAX and so fails the range test too; the entity is
    // then written out unchanged.
    if (end && *end == '\0' && !digits.empty() && code <= 0x10FFFF) {
      support::append_utf8(out, static_cast<uint32_t>(code));
      return;
    }
  }
  out += entity;
}

// JSX text with its entities decoded.
std::string jsx_text_value(std::string_view raw) {
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] == '&') {
      const size_t semi = raw.find(';', i);
      // The semicolon may be at most 10 characters after the `&`, so ordinary text with a distant
      // semicolon is not taken for an entity. The longest hex form without leading zeros,
      // `&#x10FFFF;`, has a distance of 9 and fits.
      if (semi != std::string_view::npos && semi - i <= 10) {
        append_entity(out, raw.substr(i, semi - i + 1));
        i = semi + 1;
        continue;
      }
    }
    out += raw[i++];
  }
  return out;
}

// Builds a tag or attribute name by recursion: `a.b.c` becomes a JSXMemberExpression whose object
// is another one for `a.b`. The leaves are JSXIdentifier nodes, not ordinary identifiers, and this
// includes `this`.
NodeRef jsx_name(Converter& cv, const Child& c) {
  switch (c.kind) {
    case Kind::k_member_expression: {
      Kids kids;
      cv.read(c, kids);
      const NodeRef node = cv.make(NodeType::JSXMemberExpression, c);
      if (const Child* obj = kids.field(Field::f_object)) cv.set(node, Key::k_object, jsx_name(cv, *obj));
      if (const Child* prop = kids.field(Field::f_property)) cv.set(node, Key::k_property, jsx_name(cv, *prop));
      return node;
    }
    case Kind::k_jsx_namespace_name: {
      Kids kids;
      cv.read(c, kids);
      const NodeRef node = cv.make(NodeType::JSXNamespacedName, c);
      int n = 0;
      for (size_t i = 0; i < kids.size(); ++i) {
        if (!kids[i].named()) continue;
        // The first named child is the namespace and the second the local name, so `xlink:href`
        // gives namespace `xlink` and name `href`.
        cv.set(node, n == 0 ? Key::k_namespace : Key::k_name, jsx_name(cv, kids[i]));
        if (++n == 2) break;
      }
      return node;
    }
    case Kind::k_this: {
      const NodeRef node = cv.make(NodeType::JSXIdentifier, c);
      cv.set_text(node, Key::k_name, "this");
      return node;
    }
    default: {
      const NodeRef node = cv.make(NodeType::JSXIdentifier, c);
      cv.set_text(node, Key::k_name, cv.text(c));
      return node;
    }
  }
}

// `{expr}`, `{}` or `{...expr}`.
NodeRef jsx_container(Converter& cv, const Child& c, bool child) {
  Kids kids;
  cv.read(c, kids);
  const Child* inner = nullptr;
  for (size_t i = 0; i < kids.size(); ++i) {
    if (kids[i].named() && kids[i].kind != Kind::kError) {
      inner = &kids[i];
      break;
    }
  }
  if (inner && inner->kind == Kind::k_spread_element) {
    Kids sk;
    cv.read(*inner, sk);
    const NodeRef node = cv.make(child ? NodeType::JSXSpreadChild : NodeType::JSXSpreadAttribute, c);
    for (size_t i = 0; i < sk.size(); ++i) {
      if (sk[i].named()) {
        cv.set(node, child ? Key::k_expression : Key::k_argument, cv.expression(sk[i]));
        break;
      }
    }
    return node;
  }
  const NodeRef node = cv.make(NodeType::JSXExpressionContainer, c);
  if (inner) {
    cv.set(node, Key::k_expression, cv.expression(*inner));
  } else {
    // The empty expression covers what lies between the braces: `{}` at 10 to 12 gives the empty
    // range 11 to 11. The test on end keeps the unsigned subtraction from wrapping at 0.
    cv.set(node, Key::k_expression, cv.make(NodeType::JSXEmptyExpression, c.start() + 1, c.end() > 0 ? c.end() - 1 : 0));
  }
  return node;
}

// Takes all children of a tag and picks out attributes and braces in source order, skipping the
// tag name, type arguments and punctuation. An attribute without a value, as in `<a disabled>`,
// gets no value key.
Value jsx_attributes(Converter& cv, const Kids& kids) {
  Tree& tree = cv.tree();
  const size_t mark = tree.mark();
  for (size_t i = 0; i < kids.size(); ++i) {
    const Child& a = kids[i];
    if (a.kind == Kind::k_jsx_expression) {
      tree.push(jsx_container(cv, a, false));
      continue;
    }
    if (a.kind != Kind::k_jsx_attribute) continue;
    Kids ak;
    cv.read(a, ak);
    const NodeRef attr = cv.make(NodeType::JSXAttribute, a);
    bool named = false;
    for (size_t j = 0; j < ak.size(); ++j) {
      const Child& k = ak[j];
      if (!k.named()) continue;
      if (!named) {
        cv.set(attr, Key::k_name, jsx_name(cv, k));
        named = true;
      } else if (k.kind == Kind::k_string) {
        const NodeRef lit = cv.make(NodeType::Literal, k);
        const std::string_view raw = cv.text(k);
        // Strips the quotes, so `"a&lt;b"` has the body `a&lt;b` and the value `a<b`. Text shorter
        // than two characters cannot hold both quotes and yields an empty body.
        const std::string_view body = raw.size() >= 2 ? raw.substr(1, raw.size() - 2) : std::string_view();
        cv.set_text(lit, Key::k_raw, raw);
        // Decoding produces a temporary string, so its result must go through tree.copy to outlive
        // this statement. Without an `&` there is nothing to decode and the body slice is used
        // directly.
        cv.set(lit, Key::k_value, body.find('&') == std::string_view::npos ? Value::text(body) : tree.copy(jsx_text_value(body)));
        cv.set(attr, Key::k_value, lit);
      } else if (k.kind == Kind::k_jsx_expression) {
        cv.set(attr, Key::k_value, jsx_container(cv, k, false));
      } else {
        cv.set(attr, Key::k_value, cv.jsx(k));
      }
    }
    tree.push(attr);
  }
  return tree.array_from(mark);
}

}  // namespace

// Converts an element or fragment, and calls itself for nested ones. In a file type without JSX it
// still builds the nodes, but adds a diagnostic, once however many elements follow.
NodeRef Converter::jsx(const Child& c) {
  if (!type_.jsx) {
    static constexpr std::string_view kMessage = "JSX syntax is only recognised in .jsx and .tsx files";
    bool reported = false;
    for (const std::string& d : diagnostics_) reported = reported || d == kMessage;
    if (!reported) diagnostic(std::string(kMessage));
  }
  Kids kids;
  read(c, kids);
  if (c.kind == Kind::k_jsx_self_closing_element) {
    const NodeRef element = make(NodeType::JSXElement, c);
    // A self-closing tag is its own opening tag, so both nodes span the same range; no
    // closingElement is set and the children are an empty array.
    const NodeRef open = make(NodeType::JSXOpeningElement, c);
    if (const Child* name = kids.field(Field::f_name)) set(open, Key::k_name, jsx_name(*this, *name));
    if (const Child* ta = kids.field(Field::f_type_arguments)) set(open, Key::k_typeArguments, type_arguments(*ta));
    set(open, Key::k_attributes, jsx_attributes(*this, kids));
    set(open, Key::k_selfClosing, true);
    set(element, Key::k_openingElement, open);
    set(element, Key::k_children, tree_.empty_array());
    return element;
  }
  const Child* open_tag = kids.field(Field::f_open_tag);
  const Child* close_tag = kids.field(Field::f_close_tag);
  Kids ok;
  if (open_tag) read(*open_tag, ok);
  // An opening tag without a name, `<>`, marks a fragment. The closing tag below follows this
  // decision rather than its own contents.
  const bool fragment = open_tag && !ok.field(Field::f_name);
  const NodeRef element = make(fragment ? NodeType::JSXFragment : NodeType::JSXElement, c);
  if (open_tag) {
    if (fragment) {
      set(element, Key::k_openingFragment, make(NodeType::JSXOpeningFragment, *open_tag));
    } else {
      const NodeRef open = make(NodeType::JSXOpeningElement, *open_tag);
      if (const Child* name = ok.field(Field::f_name)) set(open, Key::k_name, jsx_name(*this, *name));
      if (const Child* ta = ok.field(Field::f_type_arguments)) set(open, Key::k_typeArguments, type_arguments(*ta));
      set(open, Key::k_attributes, jsx_attributes(*this, ok));
      set(open, Key::k_selfClosing, false);
      set(element, Key::k_openingElement, open);
    }
  }
  // Children: text pieces and entities between two other children form one
  // JSXText.
  const size_t mark = tree_.mark();
  const uint32_t inner_start = open_tag ? open_tag->end() : c.start();
  const uint32_t inner_end = close_tag ? close_tag->start() : c.end();
  uint32_t cursor = inner_start;
  // Emits the source between cursor and until as one JSXText, or nothing if the range is empty. In
  // `<a>x &amp; {y}</a>` the text runs from 3 to 11 and the braces from 11 to 14; the final flush
  // at 14 then adds nothing.
  auto flush_text = [&](uint32_t until) {
    if (until <= cursor) return;
    const std::string_view raw = text(cursor, until);
    const NodeRef t = make(NodeType::JSXText, cursor, until);
    set_text(t, Key::k_raw, raw);
    set(t, Key::k_value, raw.find('&') == std::string_view::npos ? Value::text(raw) : tree_.copy(jsx_text_value(raw)));
    tree_.push(t);
  };
  for (size_t i = 0; i < kids.size(); ++i) {
    const Child& k = kids[i];
    if (open_tag && k.start() < open_tag->end()) continue;
    if (close_tag && k.start() >= close_tag->start()) break;
    // Skipped pieces do not move the cursor, so their source, including that of error nodes, falls
    // into the next flushed text.
    if (k.kind == Kind::k_jsx_text || k.kind == Kind::k_html_character_reference || !k.named() ||
        k.kind == Kind::kError) {
      continue;
    }
    // Pending text must be pushed before the child that ends it, or the children would lose their
    // source order.
    flush_text(k.start());
    if (k.kind == Kind::k_jsx_expression) {
      tree_.push(jsx_container(*this, k, true));
    } else {
      tree_.push(jsx(k));
    }
    cursor = k.end();
  }
  flush_text(inner_end);
  set(element, Key::k_children, tree_.array_from(mark));
  if (close_tag) {
    if (fragment) {
      set(element, Key::k_closingFragment, make(NodeType::JSXClosingFragment, *close_tag));
    } else {
      Kids ck;
      read(*close_tag, ck);
      const NodeRef close = make(NodeType::JSXClosingElement, *close_tag);
      if (const Child* name = ck.field(Field::f_name)) set(close, Key::k_name, jsx_name(*this, *name));
      set(element, Key::k_closingElement, close);
    }
  }
  return element;
}

}  // namespace tessary::js_parser
