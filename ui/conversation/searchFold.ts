// The folding that message search applies in the back end (src/messages/search_text.hpp), so the
// page marks the spans the back end matched: NFKC with full case folding and the default-ignorable
// characters dropped, then the marks readers leave out removed (accents, the Greek tonos, Arabic
// harakat, Hebrew niqqud; not the kana sound marks nor the vowel signs of Indic and Thai scripts),
// then the letters readers leave out where no decomposition does it (a stroke or slash through a
// Latin letter, ı, the tatweel, ة ى ی ک, the digits of every script) as the letter they type, then
// ’ ‘ ʼ as ' and “ ” as ". й stays apart from и.
import { CASE_FOLDS } from './caseFolding';
import { LETTER_FOLDS } from './letterFolding';

const caseFolds = new Map(CASE_FOLDS.map(([from, to]) => [from, String.fromCodePoint(...to)]));
const letterFolds = new Map(
  LETTER_FOLDS.map(([from, to]) => [String.fromCodePoint(from), String.fromCodePoint(...to)]),
);
// й decomposes to и and a breve, but it is a letter of its own: its breve stays.
const shortI = /\u0438\u0306/g;
const ignorable = /\p{Default_Ignorable_Code_Point}/gu;
const droppedMarks =
  /(?![\u3099\u309a])(?=\p{Mn})[\p{Script=Inherited}\p{Script=Arabic}\p{Script=Hebrew}]/gu;
const quotes: Record<string, string> = {
  '\u2019': "'",
  '\u2018': "'",
  '\u02bc': "'",
  '\u201c': '"',
  '\u201d': '"',
};
// A character that folds together with the one before it: marks and the vowel and final jamo
// that Hangul composes into a syllable.
const joinsPrevious = /^[\p{M}\u1160-\u11ff\ud7b0-\ud7ff]$/u;

const ascii = /^[\0-\x7f]*$/;

// Texts repeat their characters: each piece is folded once (the cache starts again when large).
const foldedPieces = new Map<string, string>();

function foldPiece(piece: string): string {
  // Most text is ASCII, and there the whole folding is A-Z alone.
  if (ascii.test(piece)) return piece.toLowerCase();
  const known = foldedPieces.get(piece);
  if (known !== undefined) return known;
  if (foldedPieces.size >= 10000) foldedPieces.clear();
  const folded = foldNew(piece);
  foldedPieces.set(piece, folded);
  return folded;
}

function foldNew(piece: string): string {
  let folded = '';
  for (const c of piece.normalize('NFKC'))
    folded += caseFolds.get(c.codePointAt(0) ?? 0) ?? c.toLowerCase();
  folded = folded.replace(ignorable, '').normalize('NFKC');
  folded = folded
    .normalize('NFD')
    .replace(shortI, '\u0439')
    .replace(droppedMarks, '')
    .normalize('NFC');
  let out = '';
  for (const c of folded) {
    const letter = letterFolds.get(c) ?? c;
    out += quotes[letter] ?? letter;
  }
  return out;
}

/** The text as search compares it. */
export function searchFold(text: string): string {
  return foldedWithOrigins(text).folded;
}

/**
 * The folded text, and for each of its code units the span of the text it came from: a character
 * with the marks that follow it folds as one piece.
 */
export function foldedWithOrigins(text: string): {
  folded: string;
  starts: number[];
  ends: number[];
} {
  if (ascii.test(text)) {
    const units = [...Array(text.length).keys()];
    return { folded: text.toLowerCase(), starts: units, ends: units.map((unit) => unit + 1) };
  }
  let folded = '';
  const starts: number[] = [];
  const ends: number[] = [];
  let pieceStart = 0;
  const flush = (end: number) => {
    if (end === pieceStart) return;
    const piece = foldPiece(text.slice(pieceStart, end));
    folded += piece;
    for (let i = 0; i < piece.length; i++) {
      starts.push(pieceStart);
      ends.push(end);
    }
    pieceStart = end;
  };
  let at = 0;
  for (const c of text) {
    if (at > 0 && !joinsPrevious.test(c)) flush(at);
    at += c.length;
  }
  flush(at);
  return { folded, starts, ends };
}

/** Unicode White_Space trimmed from both ends, as the back end trims a query. */
export function trimQuery(query: string): string {
  return query.replace(/^\p{White_Space}+|\p{White_Space}+$/gu, '');
}

/**
 * Where the query matches, as [start, end) spans of the text, left to right and never
 * overlapping: the spans of the pieces that the folded match came from.
 */
export function matchSpans(
  text: string,
  query: string | null | undefined,
): Array<[number, number]> {
  const needle = searchFold(trimQuery(query ?? ''));
  if (needle === '') return [];
  const { folded, starts, ends } = foldedWithOrigins(text);
  const spans: Array<[number, number]> = [];
  for (
    let found = folded.indexOf(needle);
    found !== -1;
    found = folded.indexOf(needle, found + needle.length)
  ) {
    const start = starts[found] ?? 0;
    const end = ends[found + needle.length - 1] ?? text.length;
    const last = spans[spans.length - 1];
    // Two matches inside one piece ("ss" twice in "ßß" is still one ß each, "s" twice in "ß" is one).
    if (last && start < last[1]) last[1] = Math.max(last[1], end);
    else spans.push([start, end]);
  }
  return spans;
}
