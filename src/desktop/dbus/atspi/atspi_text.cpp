#include <algorithm>
#include <deque>
#include <iterator>
#include <string_view>
#include <tuple>
#include <utility>

#include "desktop/dbus/atspi/atspi_session.hpp"
#include "desktop/dbus/atspi/atspi_text.hpp"

// Text and geometry: an element's selection (spelled out across embedded
// objects and office paragraphs), its text, and the frames of its characters.

namespace desktop::atspi {

using Question = AtspiAccessibility::Session::Question;

// The questions that read an element's first selection, put together: the
// count, the first range (with nothing selected its answer is just not read),
// the length of the whole text and, where the selection is expected, the text
// there.
std::vector<Question> selection_questions(std::optional<TextRange> expected) {
  std::vector<Question> questions = {
      {kText, "GetNSelections", nullptr, "(i)"},
      {kText, "GetSelection", g_variant_new("(i)", 0), "(ii)"},
      {kProperties, "Get", g_variant_new("(ss)", kText, "CharacterCount"), "(v)"},
  };
  if (expected && expected->length > 0)
    questions.push_back({kText, "GetText",
                         g_variant_new("(ii)", static_cast<gint32>(expected->start),
                                       static_cast<gint32>(expected->start + expected->length)),
                         "(s)"});
  return questions;
}

namespace {

// The first selection's offsets, in order, from those answers; none without a
// text interface.
std::optional<std::pair<std::int32_t, std::int32_t>> first_range(std::span<const Reply> answers,
                                                                 bool& none_selected) {
  none_selected = false;
  const Reply& count = answers[0];
  if (!count) return std::nullopt;
  gint32 n = 0;
  g_variant_get(count->get(), "(i)", &n);
  if (n <= 0) {
    none_selected = true;
    return std::nullopt;
  }
  const Reply& range = answers[1];
  if (!range) return std::nullopt;
  gint32 start = 0, end = 0;
  g_variant_get(range->get(), "(ii)", &start, &end);
  return std::minmax(start, end);
}

// The whole text's length from those answers; none when not told.
std::optional<std::int32_t> character_count(std::span<const Reply> answers) {
  if (answers.size() < 3 || !answers[2]) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(answers[2]->get(), "(v)", &inner);
  VariantPtr value(inner);
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32)) return std::nullopt;
  return g_variant_get_int32(value.get());
}

std::optional<std::pair<std::int32_t, std::int32_t>> first_selection(AtspiAccessibility::Session& s,
                                                                     const Ref& ref, bool& none_selected) {
  return first_range(s.call_all(ref, selection_questions(std::nullopt)), none_selected);
}

std::optional<std::string> text_between(AtspiAccessibility::Session& s, const Ref& ref, std::int32_t start,
                                        std::int32_t end) {
  auto text = s.call(ref, kText, "GetText", g_variant_new("(ii)", start, end), "(s)");
  if (!text) return std::nullopt;
  const gchar* value = nullptr;
  g_variant_get(text->get(), "(&s)", &value);
  return std::string(value ? value : "");
}

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// How a piece of a composed selection sits in the text around it: a
// paragraph has a blank line around it where the application copies it, any
// other block a line break.
enum class Flow { Inline, Block, Paragraph };

// Text put together from several elements, with its first and last
// characters' places; none where it holds no character of its own.
struct Composed {
  std::string text;
  std::optional<TextPoint> first{};
  std::optional<TextPoint> last{};
  Flow ends_with = Flow::Inline;
  bool empty = true;

  void add(Flow flow, Composed piece) {
    if (!empty) {
      if (flow == Flow::Paragraph || ends_with == Flow::Paragraph)
        text += "\n\n";
      else if (flow == Flow::Block || ends_with == Flow::Block)
        text += "\n";
    }
    text += piece.text;
    if (!first) first = std::move(piece.first);
    if (piece.last) last = std::move(piece.last);
    ends_with = flow;
    empty = false;
  }
};

// The elements that the object characters at `offsets` of `ref`'s text stand
// for, in order, by the text's hypertext links. Where every child is the
// object of a link, as in browsers' editors, the children answer with the
// link indices; elsewhere each link is asked for its object.
std::optional<std::vector<Ref>> embedded_objects(AtspiAccessibility::Session& s, const Ref& ref,
                                                 const std::vector<std::int32_t>& offsets) {
  std::vector<Question> questions;
  for (const std::int32_t offset : offsets)
    questions.push_back({kHypertext, "GetLinkIndex", g_variant_new("(i)", offset), "(i)"});
  questions.push_back({kHypertext, "GetNLinks", nullptr, "(i)"});
  questions.push_back({kAccessible, "GetChildren", nullptr, "(a(so))"});
  const auto answers = s.call_all(ref, questions);
  std::vector<gint32> links;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    if (!answers[i]) return std::nullopt;
    gint32 link = -1;
    g_variant_get(answers[i]->get(), "(i)", &link);
    if (link < 0) return std::nullopt;
    links.push_back(link);
  }
  std::vector<Ref> objects;
  const Reply& count = answers[offsets.size()];
  const Reply& children = answers[offsets.size() + 1];
  if (count && children) {
    gint32 n = 0;
    g_variant_get(count->get(), "(i)", &n);
    VariantPtr array(g_variant_get_child_value(children->get(), 0));
    auto refs = refs_from(array.get());
    if (n > 0 && static_cast<std::size_t>(n) == refs.size()) {
      for (const gint32 link : links) {
        if (link >= n) return std::nullopt;
        objects.push_back(refs[static_cast<std::size_t>(link)]);
      }
      return objects;
    }
  }
  for (const gint32 link : links) {
    auto hyperlink = s.call(ref, kHypertext, "GetLink", g_variant_new("(i)", link), "((so))");
    if (!hyperlink) return std::nullopt;
    VariantPtr so(g_variant_get_child_value(hyperlink->get(), 0));
    auto link_ref = ref_from(so.get());
    if (!link_ref) return std::nullopt;
    auto object = s.call(*link_ref, kHyperlink, "GetObject", g_variant_new("(i)", 0), "((so))");
    if (!object) return std::nullopt;
    VariantPtr target(g_variant_get_child_value(object->get(), 0));
    auto found = ref_from(target.get());
    if (!found) return std::nullopt;
    objects.push_back(std::move(*found));
  }
  return objects;
}

Flow flow_of(const Reply& attributes) {
  if (!attributes) return Flow::Inline;
  VariantPtr dict(g_variant_get_child_value(attributes->get(), 0));
  const gchar* display = nullptr;
  const gchar* tag = nullptr;
  g_variant_lookup(dict.get(), "display", "&s", &display);
  g_variant_lookup(dict.get(), "tag", "&s", &tag);
  if (!display || std::string_view(display).starts_with("inline")) return Flow::Inline;
  return tag && std::string_view(tag) == "p" ? Flow::Paragraph : Flow::Block;
}

// The characters [start, end) of UTF-8 text; none when it is shorter.
std::optional<std::string> characters(std::string_view text, std::int32_t start, std::int32_t end) {
  std::size_t byte = 0;
  std::size_t from = std::string_view::npos;
  for (std::int32_t at = 0;; ++at) {
    if (at == start) from = byte;
    if (at == end) return std::string(text.substr(from, byte - from));
    if (byte >= text.size()) return std::nullopt;
    byte += utf8_length(static_cast<unsigned char>(text[byte]));
  }
}

std::optional<Composed> expand(AtspiAccessibility::Session& s, const Ref& ref, std::int32_t start,
                               std::string_view chars, int depth, int& budget);

// What tells an object's or a paragraph's selected part: the questions for
// its selection, then its attributes and its whole text, which come with them
// and save a round trip each.
std::vector<Question> part_questions() {
  std::vector<Question> questions = selection_questions(std::nullopt);
  questions.push_back({kAccessible, "GetAttributes", nullptr, "(a{ss})"});
  questions.push_back({kText, "GetText", g_variant_new("(ii)", 0, -1), "(s)"});
  return questions;
}
constexpr std::size_t kPartQuestions = 5;

// The answers to `part_questions` for each of `refs`, all asked at once.
std::vector<std::vector<Reply>> parts_of(AtspiAccessibility::Session& s, const std::vector<Ref>& refs) {
  std::vector<AtspiAccessibility::Session::Asked> asked;
  for (const Ref& ref : refs)
    for (Question& q : part_questions()) asked.push_back({ref, q});
  auto replies = s.call_each(asked);
  std::vector<std::vector<Reply>> out;
  for (std::size_t i = 0; i < refs.size(); ++i)
    out.emplace_back(
        std::make_move_iterator(replies.begin() + static_cast<std::ptrdiff_t>(i * kPartQuestions)),
        std::make_move_iterator(replies.begin() + static_cast<std::ptrdiff_t>((i + 1) * kPartQuestions)));
  return out;
}

std::optional<std::string> whole_text(std::span<const Reply> answers) {
  if (answers.size() < kPartQuestions || !answers[4]) return std::nullopt;
  const gchar* whole = nullptr;
  g_variant_get(answers[4]->get(), "(&s)", &whole);
  return std::string(whole ? whole : "");
}

// The selected part of an embedded object from its answers: its own
// selection, or all of it where it lies inside the selection around it.
std::optional<std::pair<Flow, Composed>> embedded_part(AtspiAccessibility::Session& s, const Ref& object,
                                                       std::span<const Reply> answers, bool inside, int depth,
                                                       int& budget) {
  bool none_selected = false;
  auto range = first_range(answers, none_selected);
  if (!range && none_selected && inside)
    if (const auto count = character_count(answers)) range = std::pair(0, *count);
  const auto whole = whole_text(answers);
  if (!range || !whole) return std::nullopt;
  auto chars = characters(*whole, range->first, range->second);
  if (!chars) return std::nullopt;
  auto part = expand(s, object, range->first, *chars, depth + 1, budget);
  if (!part) return std::nullopt;
  return std::pair(flow_of(answers[3]), std::move(*part));
}

// `chars`, the text of `ref` from `start`, with each object character
// replaced by what is selected of its object; none where an object cannot be
// followed.
std::optional<Composed> expand(AtspiAccessibility::Session& s, const Ref& ref, std::int32_t start,
                               std::string_view chars, int depth, int& budget) {
  struct Object {
    std::size_t byte;
    std::int32_t offset;
  };
  std::vector<Object> objects;
  std::int32_t offset = start;
  for (std::size_t byte = 0; byte < chars.size(); ++offset) {
    if (chars.substr(byte, kObjectCharacter.size()) == kObjectCharacter) objects.push_back({byte, offset});
    byte += utf8_length(static_cast<unsigned char>(chars[byte]));
  }
  const std::int32_t end = offset;
  std::vector<Ref> refs;
  if (!objects.empty()) {
    budget -= static_cast<int>(objects.size());
    if (depth >= kMaxEmbedDepth || budget < 0) return std::nullopt;
    std::vector<std::int32_t> offsets;
    for (const Object& o : objects) offsets.push_back(o.offset);
    auto found = embedded_objects(s, ref, offsets);
    if (!found) return std::nullopt;
    refs = std::move(*found);
  }
  Composed out;
  // The element's own characters from `from` (bytes) and `at` (characters) up to the byte `to`.
  const auto run = [&](std::size_t from, std::int32_t at, std::size_t to, std::int32_t upto) {
    if (to == from) return;
    Composed piece;
    piece.text = std::string(chars.substr(from, to - from));
    piece.first = TextPoint{wrap(ref), at};
    piece.last = TextPoint{wrap(ref), upto - 1};
    out.add(Flow::Inline, std::move(piece));
  };
  const auto parts = parts_of(s, refs);
  std::size_t byte = 0;
  std::int32_t at = start;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    run(byte, at, objects[i].byte, objects[i].offset);
    // An object at either end of the selection holds only its own selection.
    const bool inside = objects[i].offset > start && objects[i].offset < end - 1;
    auto part = embedded_part(s, refs[i], parts[i], inside, depth, budget);
    if (!part) return std::nullopt;
    out.add(part->first, std::move(part->second));
    byte = objects[i].byte + kObjectCharacter.size();
    at = objects[i].offset + 1;
  }
  run(byte, at, chars.size(), end);
  return out;
}

struct Paragraph {
  Ref ref;
  std::int32_t start = 0;
  std::int32_t end = 0;
  std::int32_t count = 0;
  bool selected = false;
  std::string whole{};
};

std::optional<Paragraph> paragraph_from(const Ref& ref, std::span<const Reply> answers) {
  bool none_selected = false;
  const auto range = first_range(answers, none_selected);
  const auto count = character_count(answers);
  auto whole = whole_text(answers);
  if (!count || !whole || (!range && !none_selected)) return std::nullopt;
  Paragraph p{ref, 0, 0, *count, range && range->first < range->second, std::move(*whole)};
  if (p.selected) std::tie(p.start, p.end) = *range;
  return p;
}

// Siblings asked about at once while a selection runs on into them.
constexpr std::ptrdiff_t kParagraphsAsked = 8;

// Office documents make each paragraph an element of its own, under a
// document that has no text of its own: a selection over several paragraphs
// is each one's part, joined by line breaks as the application copies them.
// None where `ref` holds all of the selection; the selection with no text
// where some of it cannot be read.
std::optional<std::optional<Composed>> across_paragraphs(AtspiAccessibility::Session& s, const Ref& ref,
                                                         const Paragraph& own, const std::string& own_text) {
  const bool before = own.start == 0;
  const bool after = own.end == own.count;
  if ((!before && !after) || s.known_alone(ref)) return std::nullopt;
  const auto alone = [&] {
    s.note_alone(ref);
    return std::nullopt;
  };
  auto parent = s.parent_of(ref);
  if (!parent) return std::nullopt;
  const auto interfaces = s.interfaces_of(*parent);
  if (!interfaces) return std::nullopt;
  const auto has = [&](std::string_view name) {
    return std::find(interfaces->begin(), interfaces->end(), name) != interfaces->end();
  };
  if (has(kText) || !has(kSelection)) return alone();
  auto siblings = s.children_of(*parent);
  if (!siblings) return std::nullopt;
  const auto at = std::find(siblings->begin(), siblings->end(), ref);
  if (at == siblings->end()) return std::nullopt;
  const auto index = static_cast<std::ptrdiff_t>(at - siblings->begin());

  // Outwards from the paragraph while the selection runs on: each one before
  // must be selected to its end, each one after from its start. An empty
  // paragraph between two selected ones holds no selection to tell.
  std::deque<Paragraph> parts{own};
  const auto gather = [&](std::ptrdiff_t step) -> bool {
    std::vector<Paragraph> empties;
    std::vector<std::vector<Reply>> asked;
    std::size_t next = 0;
    const auto within = [&](std::ptrdiff_t i) {
      return i >= 0 && i < static_cast<std::ptrdiff_t>(siblings->size());
    };
    for (std::ptrdiff_t i = index + step; within(i); i += step) {
      if (static_cast<int>(parts.size() + empties.size()) >= kMaxParagraphs) return false;
      if (next == asked.size()) {
        std::vector<Ref> refs;
        for (std::ptrdiff_t j = i; within(j) && static_cast<std::ptrdiff_t>(refs.size()) < kParagraphsAsked;
             j += step)
          refs.push_back((*siblings)[static_cast<std::size_t>(j)]);
        asked = parts_of(s, refs);
        next = 0;
      }
      auto p = paragraph_from((*siblings)[static_cast<std::size_t>(i)], asked[next++]);
      if (!p) return false;
      if (p->count == 0) {
        empties.push_back(*p);
        continue;
      }
      const bool joins = p->selected && (step < 0 ? p->end == p->count : p->start == 0);
      if (!joins) break;
      for (auto& empty : empties) step < 0 ? parts.push_front(empty) : parts.push_back(empty);
      empties.clear();
      step < 0 ? parts.push_front(*p) : parts.push_back(*p);
      if (step < 0 ? p->start != 0 : p->end != p->count) break;
    }
    return true;
  };
  if ((before && !gather(-1)) || (after && !gather(1))) return std::optional<Composed>();
  if (parts.size() == 1) return std::nullopt;
  // The document counts the paragraphs it holds selected: more than were
  // read means some lie beyond the ones it shows.
  if (const auto selected = s.int_property(*parent, kSelection, "NSelectedChildren")) {
    const auto read = std::count_if(parts.begin(), parts.end(), [](const Paragraph& p) { return p.count > 0; });
    if (*selected > read) return std::optional<Composed>();
  }
  Composed out;
  for (const Paragraph& p : parts) {
    auto chars = p.end == p.start ? std::optional<std::string>("")
                 : p.ref == ref   ? std::optional(own_text)
                                  : characters(p.whole, p.start, p.end);
    if (!chars) return std::optional<Composed>();
    Composed piece;
    piece.text = std::move(*chars);
    if (p.end > p.start) {
      piece.first = TextPoint{wrap(p.ref), p.start};
      piece.last = TextPoint{wrap(p.ref), p.end - 1};
    }
    out.add(Flow::Block, std::move(piece));
  }
  return std::optional<Composed>(std::move(out));
}

}  // namespace

// The selection from the answers to `selection_questions`; its text is asked
// on its own when it lies elsewhere than expected. Objects embedded in it
// are spelled out, and a selection that runs on into the paragraphs beside
// the element is read there too; an object that cannot be followed stays an
// object character, which no caller takes for text.
std::optional<SelectedText> selection_from(AtspiAccessibility::Session& s, const Ref& ref,
                                           std::span<const Reply> answers, std::optional<TextRange> expected) {
  bool none_selected = false;
  auto range = first_range(answers, none_selected);
  if (none_selected) return SelectedText{};
  if (!range) return std::nullopt;
  if (range->first == range->second) return SelectedText{};
  const TextRange found{range->first, range->second - range->first};
  std::optional<std::string> text;
  if (expected == found && answers.size() > 3 && answers[3]) {
    const gchar* value = nullptr;
    g_variant_get(answers[3]->get(), "(&s)", &value);
    text = std::string(value ? value : "");
  } else {
    text = text_between(s, ref, range->first, range->second);
  }
  if (!text) return std::nullopt;
  const auto composed_from = [&](Composed composed) {
    SelectedText out{std::move(composed.text), found};
    if (composed.first && composed.last)
      out.ends = std::pair(std::move(*composed.first), std::move(*composed.last));
    return out;
  };
  if (text->find(kObjectCharacter) != std::string::npos) {
    int budget = kMaxEmbedded;
    if (auto expanded = expand(s, ref, range->first, *text, 0, budget)) return composed_from(std::move(*expanded));
    return SelectedText{std::move(*text), found};
  }
  if (const auto count = character_count(answers)) {
    const Paragraph own{ref, range->first, range->second, *count, true};
    if (auto across = across_paragraphs(s, ref, own, *text)) {
      if (!*across) return std::nullopt;
      return composed_from(std::move(**across));
    }
  }
  return SelectedText{std::move(*text), found};
}

std::optional<std::string> AtspiAccessibility::role(const Element& element) {
  return read_element(*session_, element, [s = session_.get()](const Ref& ref) -> std::optional<std::string> {
    auto reply = s->call(ref, kAccessible, "GetRoleName", nullptr, "(s)");
    if (!reply) return std::nullopt;
    const gchar* name = nullptr;
    g_variant_get(reply->get(), "(&s)", &name);
    return std::string(name ? name : "");
  });
}

std::optional<std::string> AtspiAccessibility::selected_text(const Element& element) {
  auto selected = selected_text_and_range(element);
  if (!selected) return std::nullopt;
  return std::move(selected->text);
}

std::optional<SelectedText> AtspiAccessibility::selected_text_and_range(const Element& element) {
  return read_element(*session_, element, [s = session_.get()](const Ref& ref) {
    return selection_from(*s, ref, s->call_all(ref, selection_questions(std::nullopt)), std::nullopt);
  });
}

std::optional<TextRange> AtspiAccessibility::selected_range(const Element& element) {
  return read_element(*session_, element, [s = session_.get()](const Ref& ref) -> std::optional<TextRange> {
    bool none_selected = false;
    auto range = first_selection(*s, ref, none_selected);
    if (range) return TextRange{range->first, range->second - range->first};
    if (!none_selected) return std::nullopt;
    auto caret = s->int_property(ref, kText, "CaretOffset");
    if (!caret || *caret < 0) return std::nullopt;
    return TextRange{*caret, 0};
  });
}

std::optional<std::string> AtspiAccessibility::text_value(const Element& element) {
  return read_element(*session_, element, [s = session_.get()](const Ref& ref) -> std::optional<std::string> {
    auto count = s->int_property(ref, kText, "CharacterCount");
    if (!count || *count < 0) return std::nullopt;
    return text_between(*s, ref, 0, *count);
  });
}

std::optional<Frame> AtspiAccessibility::bounds_of_range(const Element& element, TextRange range) {
  if (range.start < 0 || range.length < 0 || range.start + range.length > G_MAXINT) return std::nullopt;
  return read_element(*session_, element, [s = session_.get(), range](const Ref& ref) -> std::optional<Frame> {
    auto reply = s->call(ref, kText, "GetRangeExtents",
                         g_variant_new("(iiu)", static_cast<gint32>(range.start),
                                       static_cast<gint32>(range.start + range.length), kScreenCoordinates),
                         "(iiii)");
    if (!reply) return std::nullopt;
    return frame_from(reply->get());
  });
}

std::optional<Frame> AtspiAccessibility::bounds_of_character(const Element& element, std::int64_t offset) {
  if (offset < 0 || offset > G_MAXINT) return std::nullopt;
  return read_element(*session_, element, [s = session_.get(), offset](const Ref& ref) -> std::optional<Frame> {
    auto reply = s->call(ref, kText, "GetCharacterExtents",
                         g_variant_new("(iu)", static_cast<gint32>(offset), kScreenCoordinates), "(iiii)");
    if (!reply) return std::nullopt;
    return frame_from(reply->get());
  });
}

Frames AtspiAccessibility::frames_of(const Element& element, std::span<const std::int64_t> offsets) {
  std::vector<std::int64_t> asked;
  for (const std::int64_t offset : offsets)
    if (offset >= 0 && offset <= G_MAXINT) asked.push_back(offset);
  if (asked.size() != offsets.size())
    return Frames{std::vector<std::optional<Frame>>(offsets.size()), bounds(element)};
  auto frames =
      read_element(*session_, element, [s = session_.get(), asked](const Ref& ref) -> std::optional<Frames> {
        std::vector<Session::Question> questions;
        for (const std::int64_t offset : asked)
          questions.push_back({kText, "GetCharacterExtents",
                               g_variant_new("(iu)", static_cast<gint32>(offset), kScreenCoordinates), "(iiii)"});
        questions.push_back({kComponent, "GetExtents", g_variant_new("(u)", kScreenCoordinates), "((iiii))"});
        auto answers = s->call_all(ref, questions);
        Frames out;
        for (std::size_t i = 0; i < asked.size(); ++i)
          out.characters.push_back(answers[i] ? frame_from(answers[i]->get()) : std::nullopt);
        if (const Reply& whole = answers.back()) {
          VariantPtr inner(g_variant_get_child_value(whole->get(), 0));
          out.element = frame_from(inner.get());
        }
        return out;
      });
  return frames ? std::move(*frames) : Frames{std::vector<std::optional<Frame>>(offsets.size()), std::nullopt};
}

std::optional<Frame> AtspiAccessibility::bounds(const Element& element) {
  return read_element(*session_, element, [s = session_.get()](const Ref& ref) -> std::optional<Frame> {
    auto reply = s->call(ref, kComponent, "GetExtents", g_variant_new("(u)", kScreenCoordinates), "((iiii))");
    if (!reply) return std::nullopt;
    VariantPtr inner(g_variant_get_child_value(reply->get(), 0));
    return frame_from(inner.get());
  });
}

std::optional<bool> AtspiAccessibility::is_secure(const Element& element) {
  return read_element(*session_, element, [s = session_.get()](const Ref& ref) -> std::optional<bool> {
    auto role = s->role_of(ref);
    if (!role) return std::nullopt;
    return *role == kPasswordText;
  });
}

std::optional<bool> AtspiAccessibility::is_editable(const Element& element) {
  return read_element(*session_, element, [s = session_.get()](const Ref& ref) -> std::optional<bool> {
    auto states = s->states_of(ref);
    if (!states) return std::nullopt;
    return states->has(kEditable);
  });
}

std::optional<Element> AtspiAccessibility::parent(const Element& element) {
  return read_element(*session_, element, [s = session_.get()](const Ref& ref) -> std::optional<Element> {
    auto parent = s->parent_of(ref);
    if (!parent || s->is_desktop(*parent)) return std::nullopt;
    return wrap(std::move(*parent));
  });
}

}  // namespace desktop::atspi
