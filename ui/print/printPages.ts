// How long a print job of a conversation runs, told before it starts: the web view lays the whole
// conversation out at once and the window does not respond until it is done.
import { isContactFile, isFetchablePicture, type ChatMessage } from '../records';
import { exportableMessages, exportMessageText } from './compose';
import { PRINT_IMAGE_LIMIT } from './printMedia';

/** From this many printed messages on, the user is told and asked first. */
export const LARGE_PRINT_MESSAGES = 3000;

// The print layout's measures in points (print.css): a page of A4 less its 1.5 cm margins, and the
// parts of one message. Letter paper holds a little less; the count is an estimate either way.
const PAGE_HEIGHT = 757;
const MESSAGE_GAP = 7.5; // the 10 px between two messages
const HEAD_LINE = 13; // the 8 pt head line with its 2 px below
const BUBBLE_PADDING = 10.5; // 7 px above and below the text
const TEXT_LINE = 15.4; // 11 pt text at 1.4
const CHARS_PER_LINE = 70; // a bubble is at most 75 % of the 180 mm column
const PICTURE = 215; // a picture is at most 2.9 in high, with its margins
const ATTACHMENT_LINE = 12.6; // a 9 pt line naming an attachment
const HEADER = 50; // the title and the line under it

function textLines(text: string): number {
  return text
    .split('\n')
    .reduce((lines, line) => lines + Math.max(1, Math.ceil(line.length / CHARS_PER_LINE)), 0);
}

/** About how many pages printing these messages makes (at least 1). */
export function estimatePrintPages(messages: readonly ChatMessage[]): number {
  let height = HEADER;
  let pictures = 0;
  for (const message of exportableMessages(messages)) {
    height += MESSAGE_GAP + HEAD_LINE;
    const text = exportMessageText(message);
    if (text !== '') height += BUBBLE_PADDING + textLines(text) * TEXT_LINE;
    else if (message.was_removed) height += TEXT_LINE;
    for (const attachment of message.attachments) {
      // The first pictures print as pictures; the others, and every other file, as one line.
      if (attachment.path !== null && isFetchablePicture(attachment)) {
        pictures += 1;
        if (pictures <= PRINT_IMAGE_LIMIT) {
          height += PICTURE;
          continue;
        }
      }
      height += isContactFile(attachment) ? ATTACHMENT_LINE * 2 : ATTACHMENT_LINE;
    }
  }
  return Math.max(1, Math.round(height / PAGE_HEIGHT));
}

/** Whether to ask before printing these messages. */
export function isLargePrint(messages: readonly ChatMessage[]): boolean {
  return exportableMessages(messages).length > LARGE_PRINT_MESSAGES;
}
