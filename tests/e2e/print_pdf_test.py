"""End-to-end test of the PDF export: the real executable under Xvfb, driven by WebKitWebDriver.

    print_pdf_test.py --app BIN --driver WebKitWebDriver [unittest arguments]

The page is given a known text, printed to a PDF file through `export_pdf`, and pdftotext must
find that text in the file. Two exports started together: exactly one runs, the other is refused
at once, and an export started afterwards runs again.
"""

import argparse
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

from app_session import AppSession

ARGS = argparse.Namespace()
FALLBACK = 15.0
BUSY = "A PDF export is already in progress. Give it a moment."
MARKER = "Velmarinth export check 7319 Zoë"

# Several pages of text, so that an export takes long enough for a second one to meet it.
SET_PAGE = """
const marker = arguments[0];
const paragraphs = Array.from({length: 400}, (_, i) => `<p>Line ${i} of the export check.</p>`).join('');
document.body.innerHTML = `<h1 id="marker" style="color:black">${marker}</h1>${paragraphs}`;
"""

# Starts both exports before either answers, the way two quick clicks would.
TWO_EXPORTS = """
const [first, second, done] = arguments;
const call = (path) => window.__VLM_HOST__.postMessage('vlm', JSON.stringify({cmd: 'export_pdf', args: {path}}))
  .then((reply) => JSON.parse(reply), (failure) => ({transport: String(failure)}));
Promise.all([call(first), call(second)]).then(done);
"""


def pdf_text(path: Path) -> str:
    return subprocess.run(["pdftotext", "-enc", "UTF-8", str(path), "-"], capture_output=True, text=True, check=True).stdout


class PrintPdfSession(unittest.TestCase):
    session: AppSession

    @classmethod
    def setUpClass(cls) -> None:
        if shutil.which("pdftotext") is None:
            raise unittest.SkipTest("pdftotext (poppler-utils) is not installed")
        cls.session = AppSession(Path(ARGS.app), Path(ARGS.driver)).__enter__()
        cls.session.wait_for(lambda: cls.session.first_time_viewable("main"), timeout=FALLBACK + 5)
        cls.session.script(SET_PAGE, MARKER)

    @classmethod
    def tearDownClass(cls) -> None:
        cls.session.__exit__(None, None, None)

    def test_1_the_pdf_holds_the_text_of_the_page(self):
        target = self.session.tmp / "Gespräch.pdf"
        self.assertEqual(self.session.invoke("export_pdf", {"path": str(target)}), {"ok": True, "value": None})
        self.assertEqual(target.read_bytes()[:5], b"%PDF-")
        text = pdf_text(target)
        self.assertIn(MARKER, text)
        self.assertIn("Line 399 of the export check.", text)

    def test_2_a_second_export_while_one_runs_is_refused(self):
        first = self.session.tmp / "first.pdf"
        second = self.session.tmp / "second.pdf"
        answers = self.session.async_script(TWO_EXPORTS, str(first), str(second))
        refused = [answer for answer in answers if answer == {"ok": False, "error": BUSY}]
        ran = [answer for answer in answers if answer.get("ok") is True]
        self.assertEqual((len(ran), len(refused)), (1, 1), answers)
        written = first if answers[0].get("ok") else second
        untouched = second if written == first else first
        self.assertIn(MARKER, pdf_text(written))
        self.assertFalse(untouched.exists(), "the refused export must not have printed")

        # The flag is free again once the running export has answered.
        after = self.session.tmp / "after.pdf"
        self.assertEqual(self.session.invoke("export_pdf", {"path": str(after)}), {"ok": True, "value": None})
        self.assertIn(MARKER, pdf_text(after))

    def test_3_an_unwritable_target_fails_and_frees_the_flag(self):
        target = self.session.tmp / "no-such-folder" / "x.pdf"
        answer = self.session.invoke("export_pdf", {"path": str(target)})
        self.assertFalse(answer["ok"], answer)
        self.assertIsInstance(answer["error"], str)
        after = self.session.tmp / "after-failure.pdf"
        self.assertEqual(self.session.invoke("export_pdf", {"path": str(after)}), {"ok": True, "value": None})


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--driver", required=True)
    known, rest = parser.parse_known_args()
    ARGS.__dict__.update(vars(known))
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
