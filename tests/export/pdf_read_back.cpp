#include "pdf_read_back.hpp"

#include <zlib.h>

#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>

#include "export_test_support.hpp"

namespace vlm::exporting::testing {

namespace {

struct PdfObject {
  std::string dictionary;  // everything before "stream", or the whole body
  std::string stream;      // raw stream bytes
};

std::string inflate(std::string_view compressed) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) throw std::runtime_error("inflateInit");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buffer[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("inflate failed");
  return out;
}

bool is_delimiter(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0' || c == '/' || c == '[' ||
         c == ']' || c == '(' || c == ')' || c == '<' || c == '>';
}

// A literal string starting at `at` (the opening parenthesis); `at` ends after the closing one.
std::string read_literal(std::string_view text, std::size_t& at) {
  std::string bytes;
  int depth = 0;
  for (++at; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\\') {
      const char next = text[++at];
      if (next >= '0' && next <= '7') {
        int value = 0;
        for (int digits = 0; digits < 3 && text[at] >= '0' && text[at] <= '7'; ++digits, ++at) {
          value = value * 8 + (text[at] - '0');
        }
        --at;
        bytes += static_cast<char>(value);
        continue;
      }
      switch (next) {
        case 'n':
          bytes += '\n';
          break;
        case 'r':
          bytes += '\r';
          break;
        case 't':
          bytes += '\t';
          break;
        case 'b':
          bytes += '\b';
          break;
        case 'f':
          bytes += '\f';
          break;
        case '\n':
          break;
        default:
          bytes += next;
      }
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') {
      if (depth == 0) {
        ++at;
        return bytes;
      }
      --depth;
    }
    bytes += c;
  }
  throw std::runtime_error("unterminated string");
}

struct Token {
  enum class Kind { number, name, string, keyword, other } kind;
  std::string text;
};

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0') {
      ++at;
    } else if (c == '(') {
      tokens.push_back({Token::Kind::string, read_literal(text, at)});
    } else if (c == '/') {
      std::size_t end = at + 1;
      while (end < text.size() && !is_delimiter(text[end])) ++end;
      tokens.push_back({Token::Kind::name, std::string(text.substr(at + 1, end - at - 1))});
      at = end;
    } else if (c == '[' || c == ']' || c == '<' || c == '>') {
      tokens.push_back({Token::Kind::other, std::string(1, c)});
      ++at;
    } else {
      std::size_t end = at;
      while (end < text.size() && !is_delimiter(text[end])) ++end;
      const std::string word(text.substr(at, end - at));
      const bool numeric = word.find_first_not_of("+-.0123456789") == std::string::npos;
      tokens.push_back({numeric ? Token::Kind::number : Token::Kind::keyword, word});
      at = end;
    }
  }
  return tokens;
}

std::map<int, PdfObject> objects_of(std::string_view file) {
  std::map<int, PdfObject> objects;
  std::size_t at = 0;
  while ((at = file.find(" 0 obj", at)) != std::string_view::npos) {
    std::size_t number_start = at;
    while (number_start > 0 && std::isdigit(static_cast<unsigned char>(file[number_start - 1]))) --number_start;
    const int number = std::stoi(std::string(file.substr(number_start, at - number_start)));
    const std::size_t body = at + 6;
    const std::size_t end = file.find("endobj", body);
    if (end == std::string_view::npos) throw std::runtime_error("unterminated object");
    std::string_view content = file.substr(body, end - body);
    PdfObject object;
    if (const auto stream_at = content.find("stream"); stream_at != std::string_view::npos) {
      object.dictionary = std::string(content.substr(0, stream_at));
      const std::size_t data = content.find('\n', stream_at) + 1;
      const std::size_t data_end = content.rfind("endstream");
      object.stream = std::string(content.substr(data, data_end - data));
    } else {
      object.dictionary = std::string(content);
    }
    objects[number] = std::move(object);
    at = end;
  }
  return objects;
}

// The object number after /Key in a dictionary ("/Key 12 0 R").
std::optional<int> reference(std::string_view dictionary, std::string_view key) {
  const auto tokens = tokenize(dictionary);
  for (std::size_t i = 0; i + 3 < tokens.size(); ++i) {
    if (tokens[i].kind == Token::Kind::name && tokens[i].text == key && tokens[i + 3].text == "R") {
      return std::stoi(tokens[i + 1].text);
    }
  }
  return std::nullopt;
}

std::string stream_content(const PdfObject& object) {
  if (object.dictionary.find("/FlateDecode") != std::string::npos) return inflate(object.stream);
  return object.stream;
}

// Name -> object number of the entries of the dictionary that follows /Key, inline or referenced.
std::map<std::string, int> sub_dictionary(const std::map<int, PdfObject>& objects, std::string_view dictionary,
                                          std::string_view key) {
  std::map<std::string, int> entries;
  auto tokens = tokenize(dictionary);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != Token::Kind::name || tokens[i].text != key) continue;
    if (i + 3 < tokens.size() && tokens[i + 3].text == "R") {
      return sub_dictionary(objects, "/X " + objects.at(std::stoi(tokens[i + 1].text)).dictionary, "X");
    }
    // "<<": two '<' tokens.
    std::size_t j = i + 3;
    while (j + 3 < tokens.size() && tokens[j].kind == Token::Kind::name && tokens[j + 3].text == "R") {
      entries[tokens[j].text] = std::stoi(tokens[j + 1].text);
      j += 4;
    }
    return entries;
  }
  return entries;
}

std::vector<int> page_numbers(const std::map<int, PdfObject>& objects, int node) {
  const auto& dictionary = objects.at(node).dictionary;
  if (dictionary.find("/Type /Pages") == std::string::npos) return {node};
  std::vector<int> pages;
  const auto tokens = tokenize(dictionary.substr(dictionary.find("/Kids")));
  for (std::size_t i = 2; i + 2 < tokens.size() && tokens[i].text != "]"; i += 3) {
    for (int page : page_numbers(objects, std::stoi(tokens[i].text))) pages.push_back(page);
  }
  return pages;
}

std::vector<PdfText> texts_of(std::string_view content, const std::map<std::string, std::string>& fonts) {
  std::vector<PdfText> texts;
  std::vector<Token> operands;
  std::optional<PdfText> current;
  for (auto& token : tokenize(content)) {
    if (token.kind != Token::Kind::keyword) {
      operands.push_back(std::move(token));
      continue;
    }
    if (token.text == "BT") {
      current = PdfText{};
    } else if (token.text == "ET") {
      if (!current) throw std::runtime_error("ET outside a text object");
      texts.push_back(*current);
      current.reset();
    } else if (current && token.text == "Tf" && operands.size() >= 2) {
      current->font = fonts.at(operands[operands.size() - 2].text);
      current->size = std::stod(operands.back().text);
    } else if (current && token.text == "Td" && operands.size() >= 2) {
      current->x += std::stod(operands[operands.size() - 2].text);
      current->y += std::stod(operands.back().text);
    } else if (current && token.text == "Tj" && !operands.empty()) {
      current->bytes += operands.back().text;
    }
    operands.clear();
  }
  return texts;
}

}  // namespace

std::expected<PdfDocument, std::string> read_pdf(std::string_view file) {
  try {
    const auto objects = objects_of(file);
    const std::size_t trailer = file.rfind("trailer");
    if (trailer == std::string_view::npos) return std::unexpected(std::string("no trailer"));
    const auto root = reference(file.substr(trailer), "Root");
    if (!root) return std::unexpected(std::string("no Root"));
    PdfDocument document;
    if (const auto info = reference(file.substr(trailer), "Info")) {
      const auto& dictionary = objects.at(*info).dictionary;
      const auto tokens = tokenize(dictionary);
      for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (tokens[i].kind == Token::Kind::name && tokens[i].text == "Title") document.title = tokens[i + 1].text;
      }
    }
    const auto pages_root = reference(objects.at(*root).dictionary, "Pages");
    if (!pages_root) return std::unexpected(std::string("no Pages"));
    for (int number : page_numbers(objects, *pages_root)) {
      const auto& page_dictionary = objects.at(number).dictionary;
      PdfPage page;
      const auto box = page_dictionary.find("/MediaBox");
      if (box != std::string::npos) {
        for (const auto& token : tokenize(page_dictionary.substr(box + 9, page_dictionary.find(']', box) - box - 9))) {
          if (token.kind == Token::Kind::number) page.media_box.push_back(std::stod(token.text));
        }
      }
      std::string resources = page_dictionary;
      if (const auto referenced = reference(page_dictionary, "Resources")) {
        resources = "/Resources " + objects.at(*referenced).dictionary;
      }
      std::map<std::string, std::string> fonts;
      for (const auto& [name, font_number] : sub_dictionary(objects, resources, "Font")) {
        const auto tokens = tokenize(objects.at(font_number).dictionary);
        for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
          if (tokens[i].text == "BaseFont") fonts[name] = tokens[i + 1].text;
        }
      }
      const auto contents = reference(page_dictionary, "Contents");
      if (!contents) return std::unexpected("page " + std::to_string(number) + " has no single content stream");
      page.texts = texts_of(stream_content(objects.at(*contents)), fonts);
      document.pages.push_back(std::move(page));
    }
    return document;
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::string run_poppler(const std::vector<std::string>& argv) {
  auto output = run_tool(argv);
  if (!output) throw std::runtime_error(argv.front() + " failed");
  return *output;
}

}  // namespace vlm::exporting::testing
