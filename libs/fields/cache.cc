/*
 * Resolves and caches the fields of record types, and picks the case-insensitive name comparison
 * each field uses. On a miss, Cache::Fields runs the validate hook and then typeFields, which
 * drops names that lose under dominance and restores declaration order. typeFields gets its
 * candidates from listFields. The list or the error is stored under an exclusive lock, and lookups
 * use a shared lock. FoldFunc looks at a name once and returns one of four comparisons, which is
 * kept in the Field so List::MatchBytes can call it per key.
 */
#include "libs/fields/cache.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "libs/base/utf8.h"

namespace fields {
namespace {

constexpr uint8_t kCaseMask = 0xDF;  // clears the ASCII case bit
constexpr char32_t kKelvin = 0x212A;
constexpr char32_t kSmallLongEss = 0x017F;

bool IsAsciiLetter(uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }

// For names made only of ASCII letters: equal length and equal bytes with the case bit cleared.
bool SimpleLetterEqualFold(std::string_view s, std::string_view t) {
  if (s.size() != t.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Masking alone is enough because FoldFunc picks this only for names made entirely of ASCII
    // letters; 'a' (0x61) and 'A' (0x41) both become 0x41.
    if ((uint8_t(s[i]) & kCaseMask) != (uint8_t(t[i]) & kCaseMask)) return false;
  }
  return true;
}

// For ASCII names with non-letters: letters compare without case, everything else exactly.
bool AsciiEqualFold(std::string_view s, std::string_view t) {
  if (s.size() != t.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    uint8_t a = s[i], b = t[i];
    if (a == b) continue;
    // Differing bytes match only as a letter pair, so 'x' against 'X' passes while '_' against '-'
    // fails the IsAsciiLetter check.
    if (!IsAsciiLetter(a) || (a & kCaseMask) != (b & kCaseMask)) return false;
  }
  return true;
}

// For ASCII names with a 'k' or an 's': as AsciiEqualFold, but the key may also spell them with
// the Kelvin sign or the small long s.
bool EqualFoldRight(std::string_view s, std::string_view t) {
  for (uint8_t sb : s) {
    if (t.empty()) return false;
    uint8_t tb = t[0];
    if (tb < 0x80) {
      if (sb != tb) {
        if (!IsAsciiLetter(sb) || (sb & kCaseMask) != (tb & kCaseMask)) return false;
      }
      t.remove_prefix(1);
      continue;
    }
    // A non-ASCII rune in the key matches only the Kelvin sign against k/K or the small long s
    // against s/S; any other rune rejects.
    base::DecodedRune r = base::DecodeRune(t);
    switch (sb) {
      case 's':
      case 'S':
        if (r.rune != kSmallLongEss) return false;
        break;
      case 'k':
      case 'K':
        if (r.rune != kKelvin) return false;
        break;
      default:
        return false;
    }
    t.remove_prefix(r.width);
  }
  return t.empty();
}

locale_t UnicodeLocale() {
  // Created once on first call; if newlocale cannot make C.UTF-8 it returns the null locale, and
  // Fold then compares non-ASCII runes exactly.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// The representative of r's simple case-folding class.
char32_t Fold(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  locale_t loc = UnicodeLocale();
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towlower_l(towupper_l(static_cast<wint_t>(r), loc), loc));
}

}  // namespace

bool EqualFold(std::string_view s, std::string_view t) {
  // One rune is decoded from each side per step, and equal runes skip the locale calls.
  while (!s.empty() && !t.empty()) {
    base::DecodedRune a = base::DecodeRune(s);
    base::DecodedRune b = base::DecodeRune(t);
    if (a.rune != b.rune && Fold(a.rune) != Fold(b.rune)) return false;
    s.remove_prefix(a.width);
    t.remove_prefix(b.width);
  }
  // Both sides must be used up, so a mere prefix does not match.
  return s.empty() && t.empty();
}

EqualFoldFunc FoldFunc(std::string_view name) {
  bool non_letter = false, special = false;
  // The first non-ASCII byte selects full folding at once. Otherwise a K or S outranks a
  // non-letter, because EqualFoldRight already compares non-letters exactly: "Kind" gets
  // EqualFoldRight, "Name2" gets AsciiEqualFold and "Title" gets SimpleLetterEqualFold.
  for (uint8_t b : name) {
    if (b >= 0x80) return &EqualFold;
    // Clearing the case bit lands in 'A'..'Z' only for ASCII letters, so one range test covers
    // both cases.
    uint8_t upper = b & kCaseMask;
    if (upper < 'A' || upper > 'Z') {
      non_letter = true;
    } else if (upper == 'K' || upper == 'S') {
      special = true;
    }
  }
  if (special) return &EqualFoldRight;
  if (non_letter) return &AsciiEqualFold;
  return &SimpleLetterEqualFold;
}

const Field* List::MatchBytes(std::string_view name) const {
  const Field* fold = nullptr;
  // An exact match returns at once, even after an earlier folding match; otherwise the earliest
  // folding match wins. With TITLE, Title and title, the key "tItle" gives TITLE.
  for (const Field& f : fields_) {
    if (f.Name == name) return &f;
    if (fold == nullptr && f.equalFold(f.Name, name)) fold = &f;
  }
  return fold;
}

base::Result<StandardTag> ParseStandardTag(std::string_view key, std::string_view tag) {
  std::string value = GetTag(tag, key);
  std::vector<std::string> pieces;
  size_t start = 0;
  // The piece after the last comma is pushed below, so pieces always has an entry, even for an
  // absent key (one empty piece).
  for (size_t comma = value.find(','); comma != std::string::npos; comma = value.find(',', start)) {
    pieces.push_back(value.substr(start, comma - start));
    start = comma + 1;
  }
  pieces.push_back(value.substr(start));
  StandardTag out;
  // "-" alone drops the field; "-," has an empty second piece and is rejected.
  if (pieces[0] == "-") {
    if (pieces.size() > 1) return base::New("\"-\" field tag with options");
    out.keep = false;
    return out;
  }
  // An empty first piece, as in ",omitempty", leaves the name empty so the declared name applies.
  out.name = std::move(pieces[0]);
  out.options.assign(pieces.begin() + 1, pieces.end());
  return out;
}

// A null validate becomes a hook returning an empty base::Error, so Fields can always call
// validate_.
Cache::Cache(ParseTagFunc parse_tag, ValidateFunc validate, LeafTypesFunc leaf_types)
    : parseTag_(std::move(parse_tag)),
      validate_(validate ? std::move(validate) : [](const Type*) { return base::Error(); }),
      leafTypes_(std::move(leaf_types)) {}

base::Result<std::shared_ptr<const List>> Cache::Fields(const Type* t) {
  if (t->kind() != Kind::kStruct) {
    std::fprintf(stderr, "fields: Fields of non-struct type\n");
    std::abort();
  }
  {
    // The shared lock is released before computing, so two threads missing the same type both
    // compute it.
    std::shared_lock lock(mu_);
    auto it = cache_.find(t);
    if (it != cache_.end()) {
      if (it->second.err) return it->second.err;
      return it->second.fields;
    }
  }
  // Validation runs first, so a refused type is never walked; errors are stored like lists and
  // repeat on every later call.
  Entry entry;
  if (base::Error err = validate_(t)) {
    entry.err = err;
  } else if (auto listed = typeFields(t); !listed.ok()) {
    entry.err = listed.error();
  } else {
    entry.fields = std::make_shared<const List>(std::move(listed).value());
  }
  {
    std::unique_lock lock(mu_);
    // Any entry another thread stored meanwhile is replaced.
    cache_[t] = entry;
  }
  if (entry.err) return entry.err;
  return entry.fields;
}

namespace {

bool IndexLess(const std::vector<int>& a, const std::vector<int>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Groups by name; within a name the shallowest comes first, and at equal depth the tagged one
// does. The index breaks the remaining ties.
bool NameLess(const Field& a, const Field& b) {
  if (a.Name != b.Name) return a.Name < b.Name;
  if (a.Index.size() != b.Index.size()) return a.Index.size() < b.Index.size();
  if (a.NameFromTag != b.NameFromTag) return a.NameFromTag;
  return IndexLess(a.Index, b.Index);
}

}  // namespace

base::Result<std::vector<Field>> Cache::typeFields(const Type* t) const {
  KIV_ASSIGN_OR_RETURN(std::vector<Field> all, listFields(t));
  std::sort(all.begin(), all.end(), NameLess);
  std::vector<Field> out;
  // The first field of each same-name run wins unless the runner-up has the same depth and
  // tag-ness. For example, two untagged X at {0,0} and {1,0} both drop, while X at {1} beats X at
  // {0,0}.
  for (size_t i = 0; i < all.size();) {
    size_t run = 1;
    while (i + run < all.size() && all[i + run].Name == all[i].Name) ++run;
    // Dominance: two fields of the same depth and the same tag-ness make the name ambiguous.
    bool ambiguous = run > 1 && all[i].Index.size() == all[i + 1].Index.size() &&
                     all[i].NameFromTag == all[i + 1].NameFromTag;
    if (!ambiguous) out.push_back(std::move(all[i]));
    i += run;
  }
  // Indices compare lexicographically, so an embedded record's {1,0} and {1,1} sit between {0} and
  // {2}.
  std::sort(out.begin(), out.end(),
            [](const Field& a, const Field& b) { return IndexLess(a.Index, b.Index); });
  return out;
}

base::Result<std::vector<Field>> Cache::listFields(const Type* t) const {
  struct Scan {
    const Type* typ;
    std::vector<int> index;
  };
  // Breadth-first by depth: current holds the records at this depth with their index paths, and
  // next collects the embedded records for the following depth.
  std::vector<Scan> current = {{t, {}}};
  std::vector<Scan> next;
  // visited stops a record from being walked twice, which also ends self-embedding through a
  // pointer.
  std::set<const Type*> visited;
  // count[t] above 1 means record t was reached more than once at the current depth; next_count
  // builds the same for the next depth.
  std::map<const Type*, int> count, next_count;
  std::vector<Field> out;

  auto new_field = [](const StructField& sf, const std::string& tag_name, std::any options,
                      const std::vector<int>& path, int i) {
    Field f;
    f.Name = tag_name.empty() ? sf.name : tag_name;
    f.NameFromTag = !tag_name.empty();
    f.Type = sf.type;
    f.Index = path;
    f.Index.push_back(i);
    f.ParsedTag = std::move(options);
    f.equalFold = FoldFunc(f.Name);
    return f;
  };

  while (!current.empty()) {
    for (const Scan& scan : current) {
      if (!visited.insert(scan.typ).second) continue;
      const std::vector<StructField>& declared = scan.typ->fields();
      for (int i = 0; i < static_cast<int>(declared.size()); ++i) {
        const StructField& sf = declared[i];
        // Unexported embedded records pass here so their exported fields can still surface.
        if (!sf.exported && !sf.embedded) continue;
        KIV_ASSIGN_OR_RETURN(ParsedTag tag, parseTag_(sf.tag));
        if (!tag.keep) continue;
        // Leaf types are listed before any embedding check, so their fields are never visited.
        if (leafTypes_ && leafTypes_(sf.type)) {
          out.push_back(new_field(sf, tag.name, std::move(tag.options), scan.index, i));
          continue;
        }
        const Type* embedded = nullptr;
        if (sf.embedded) {
          embedded = sf.type->kind() == Kind::kPointer ? sf.type->elem() : sf.type;
        }
        // A tagged field, a plain field or an embedded non-record is listed as one field; only an
        // untagged embedded record is descended into.
        if (!tag.name.empty() || embedded == nullptr || embedded->kind() != Kind::kStruct) {
          if (!sf.exported) continue;
          out.push_back(new_field(sf, tag.name, std::move(tag.options), scan.index, i));
          // The same record reached twice at this depth: list it twice so the name drops out.
          if (count[scan.typ] > 1) out.push_back(out.back());
          continue;
        }
        // A second embedding of the same record at this depth is not queued again but marked 2, so
        // its fields appear twice at the next depth and cancel out.
        if (next_count[embedded] > 0) {
          next_count[embedded] = 2;
          continue;
        }
        // A record embedded from a record that was reached twice inherits the duplicate mark.
        next_count[embedded] = count[scan.typ] > 1 ? 2 : 1;
        std::vector<int> index = scan.index;
        index.push_back(i);
        next.push_back({embedded, std::move(index)});
      }
    }
    current = std::move(next);
    next.clear();
    count = std::move(next_count);
    next_count.clear();
  }
  return out;
}

}  // namespace fields
