// @vitest-environment node
// The lint as `npm run check` runs it: the table of layers refuses a folder that reaches up or into
// another folder's files, and the cycle rule refuses a cycle of type imports too.
import { fileURLToPath } from 'node:url';
import { ESLint } from 'eslint';
import { beforeAll, describe, expect, it } from 'vitest';

const uiRoot = fileURLToPath(new URL('.', import.meta.url));
let eslint: ESLint;
beforeAll(() => {
  eslint = new ESLint({ cwd: uiRoot });
});

async function problems(filePath: string, code: string): Promise<string[]> {
  const [result] = await eslint.lintText(code, { filePath: `${uiRoot}${filePath}` });
  return (result?.messages ?? []).map((message) => `${message.ruleId}: ${message.message}`);
}

// Each probe takes the place of an existing file of the folder, which the type-aware lint needs.
describe('the layers', () => {
  it.each([
    [
      'foundations/format.ts',
      "export { startBackup } from '../backup';",
      'foundations/ is the bottom',
    ],
    [
      'foundations/theme/theme.ts',
      "export type { RootState } from '../../state';",
      'foundations/ is the bottom',
    ],
    ['records/types.ts', "export type { RootStore } from '../state';", 'records/ imports only'],
    ['backup/flow.ts', "export { archiveNow } from '../archives';", 'backup/ imports only'],
    ['browser/menu.ts', "export { GroupAssignMenu } from '../groups';", 'browser/ imports only'],
    [
      'conversation/attachments/contactFile.ts',
      "export { RootView } from '../../app';",
      'conversation/ imports only',
    ],
    [
      'groups/colors.ts',
      "export { SearchHitRow } from '../browser/search/SearchHitRow';",
      'index.ts',
    ],
  ])('%s refuses %s', async (file, code, reason) => {
    const found = await problems(file, `${code}\n`);
    // Reaching up usually closes a cycle as well, which the cycle rule reports beside.
    const refused = found.filter((problem) => problem.startsWith('no-restricted-imports: '));
    expect(refused).toEqual([expect.stringContaining(reason)]);
  });

  it.each([
    ['state/menu.ts', "export { archiveCountsText } from '../records';"],
    ['groups/colors.ts', "export { ArchiveBrowser } from '../browser';"],
    ['app/treeWidth.ts', "export { GroupView } from '../groups';"],
    // Suites render the composed page and share the helpers of testing/ and the fixtures.
    [
      'devices/hints.test.tsx',
      "export { RootView } from '../app';\nexport { render } from '../testing';",
    ],
    ['conversation/caches.test.ts', "export { saved } from '../summaries/testSummaries';"],
  ])('%s may %s', async (file, code) => {
    expect(await problems(file, `${code}\n`)).toEqual([]);
  });
});

describe('the cycle rule', () => {
  it('refuses a module that imports, as a type only, a module that imports it', async () => {
    // On disk, conversationText.ts imports conversationTypes.ts.
    const found = await problems(
      'records/conversationTypes.ts',
      "import type { TextRun } from './conversationText';\nexport type Runs = TextRun[];\n",
    );
    expect(found).toEqual(['import-x/no-cycle: Dependency cycle detected']);
  });
});
