// Asked before printing or saving as PDF a conversation long enough to hold the window up.
import { dialogAttributes, useDialogFocusTrap } from '../../foundations';
import { countText } from '../../records';

export type PrintJobKind = 'print' | 'pdf';

export interface LargePrintQuestion {
  kind: PrintJobKind;
  messages: number;
  pages: number;
}

export function largePrintTexts(question: LargePrintQuestion): {
  heading: string;
  body: string;
  confirm: string;
} {
  const what = countText(question.messages, 'message');
  const pages = countText(question.pages, 'page');
  return question.kind === 'pdf'
    ? {
        heading: `Save ${what} as a PDF?`,
        body: `This makes about ${pages}. While they are laid out the window will not respond, which can take a while for a conversation this long.`,
        confirm: 'Choose where to save…',
      }
    : {
        heading: `Print ${what}?`,
        body: `This makes about ${pages}. While they are laid out the window will not respond, which can take a while for a conversation this long.`,
        confirm: 'Print',
      };
}

export function LargePrintDialog(props: {
  question: LargePrintQuestion;
  onAnswer: (goOn: boolean) => void;
}) {
  const { onAnswer } = props;
  const panel = useDialogFocusTrap<HTMLDivElement>(() => onAnswer(false));
  const texts = largePrintTexts(props.question);
  return (
    <div className="fixed inset-0 z-50 vlm-overlay bg-black/50 p-4">
      <div
        ref={panel}
        {...dialogAttributes(texts.heading)}
        className="w-full max-w-md rounded-xl bg-white p-5 text-left text-sm shadow-2xl dark:bg-gray-900"
      >
        <h2 className="text-base font-semibold">{texts.heading}</h2>
        <p className="mt-2 text-gray-600 dark:text-gray-300">{texts.body}</p>
        <div className="mt-5 flex justify-end gap-2">
          <button
            type="button"
            onClick={() => onAnswer(false)}
            className="rounded border border-gray-300 px-3 py-1 text-xs dark:border-gray-600"
          >
            Cancel
          </button>
          <button
            type="button"
            data-autofocus
            onClick={() => onAnswer(true)}
            className="rounded bg-(--vlm-accent) px-3 py-1 text-xs font-medium text-white"
          >
            {texts.confirm}
          </button>
        </div>
      </div>
    </div>
  );
}
