import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

// Only foundations/bridge/ may reach the host's injected globals and the bridge's own modules;
// every other file goes through the public face of the bridge (foundations/bridge/index.ts).
const bridgeInternals = {
  group: ['**/bridge/*', '!**/bridge/index', '!**/bridge/index.ts'],
  message: 'Import the bridge through foundations/bridge; its modules are internal.',
};
const hostGlobals = {
  selector: 'MemberExpression[property.name=/^__VLM_/]',
  message: 'The host globals are reached only through foundations/bridge/transport.ts.',
};
// Each area of the page offers what others may use in its index.ts: an import that climbs out of
// its own area into another area's files is refused. A file d folders deep leaves its area with d
// "../"; images/ and styles/ are assets, no area. Tests may also reach another area's fixtures (files
// named test…) and the fake host.
const deepFiles = (depth) => Array.from({ length: depth }, () => '*').join('/') + '/*.{ts,tsx}';
const deepImport = (depth, allowFixtures) => ({
  regex:
    `^(\\.\\./){${depth}}(?!(images|styles)/)[\\w-]+/` +
    (allowFixtures ? '(?!([\\w-]+/)*(test[A-Z]\\w*|fakeHost)$)' : '') +
    '.+',
  message: 'Import another area through its index.ts; its other files are its own.',
});
const areaDepths = [1, 2, 3];

// Text from a backup or the network goes into text nodes, never into markup.
const markupSinks = [
  {
    selector: 'JSXAttribute[name.name="dangerouslySetInnerHTML"]',
    message: 'Outside text is shown as text nodes only.',
  },
  {
    selector: 'MemberExpression[property.name=/^(innerHTML|outerHTML)$/]',
    message: 'Outside text is shown as text nodes only.',
  },
];

export default tseslint.config(
  { ignores: ['dist/', 'node_modules/'] },
  js.configs.recommended,
  ...tseslint.configs.recommendedTypeChecked,
  {
    languageOptions: {
      ecmaVersion: 2022,
      globals: globals.browser,
      parserOptions: {
        projectService: {
          allowDefaultProject: ['eslint.config.js'],
        },
        tsconfigRootDir: import.meta.dirname,
      },
    },
    plugins: { 'react-hooks': reactHooks },
    rules: {
      ...reactHooks.configs.recommended.rules,
      'no-restricted-imports': ['error', { patterns: [bridgeInternals] }],
      'no-restricted-syntax': ['error', hostGlobals, ...markupSinks],
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_' }],
    },
  },
  {
    files: ['foundations/bridge/**'],
    rules: { 'no-restricted-imports': 'off', 'no-restricted-syntax': 'off' },
  },
  ...areaDepths.map((depth) => ({
    files: [deepFiles(depth)],
    ignores: ['foundations/bridge/**'],
    rules: {
      'no-restricted-imports': ['error', { patterns: [bridgeInternals, deepImport(depth, false)] }],
    },
  })),
  ...areaDepths.map((depth) => ({
    // Tests drive the page through the fake host, which stands where the real one is injected.
    files: [
      deepFiles(depth).replace('*.{ts,tsx}', '*.test.{ts,tsx}'),
      ...(depth === 1 ? ['testing/*.{ts,tsx}'] : []),
    ],
    rules: {
      'no-restricted-imports': [
        'error',
        {
          patterns: [
            { ...bridgeInternals, group: [...bridgeInternals.group, '!**/bridge/fakeHost'] },
            deepImport(depth, true),
          ],
        },
      ],
    },
  })),
  {
    // Tests build their own fixtures as markup; the page never does.
    files: ['**/*.test.ts', '**/*.test.tsx', 'testing/**'],
    ignores: ['foundations/bridge/**'],
    rules: { 'no-restricted-syntax': ['error', hostGlobals] },
  },
  {
    files: ['vite.config.ts', 'eslint.config.js'],
    languageOptions: { globals: globals.node },
  },
  { files: ['**/*.js'], ...tseslint.configs.disableTypeChecked },
);
