import js from '@eslint/js';
import { createNodeResolver, importX } from 'eslint-plugin-import-x';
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
// The page in layers: each folder imports only the folders listed for it, and those only through
// their index.ts. Nothing of the page imports app/, which composes the areas; a folder never
// reaches up. images/ and styles/ are assets, no layer.
const below = ['state', 'records', 'foundations'];
const layers = {
  foundations: [],
  records: ['foundations'],
  state: ['records', 'foundations'],
  summaries: below,
  devices: below,
  storage: below,
  archives: below,
  backup: below,
  conversation: [...below, 'summaries'],
  print: [...below, 'conversation'],
  browser: [...below, 'summaries', 'conversation', 'print'],
  groups: [...below, 'archives', 'conversation', 'print', 'browser'],
  welcome: [...below, 'devices', 'storage'],
  app: [
    ...below,
    'summaries',
    'devices',
    'storage',
    'archives',
    'backup',
    'conversation',
    'print',
    'browser',
    'groups',
    'welcome',
  ],
  // The suites' shared helpers; the suites themselves may also import these and app/.
  testing: [...below, 'summaries'],
};
const forTests = ['testing', 'app'];
const assets = ['images', 'styles'];

// A file d folders deep leaves its folder with d "../".
const depths = [1, 2, 3];
const filesAt = (folder, depth, names) =>
  names.map((name) => `${folder}/${'*/'.repeat(depth - 1)}${name}`);
const productionNames = ['*.{ts,tsx}'];
// Tests and their fixtures (files named test…) may also reach the suites' helpers.
const testNames = ['*.test.{ts,tsx}', 'test[A-Z]*.{ts,tsx}'];

/** Another folder not listed for this one is refused, its index as well as its other files. */
const foreignFolder = (depth, folder, allowed) => ({
  regex: `^(\\.\\./){${depth}}(?!(${[...allowed, ...assets].join('|')})(/|$))[\\w-]+(/|$)`,
  message:
    allowed.length === 0
      ? `${folder}/ is the bottom layer: it imports no other folder of the page.`
      : `${folder}/ imports only ${allowed.join(', ')}: a folder never reaches up.`,
});
/** A listed folder is reached only through its index.ts. */
const deepImport = (depth, allowFixtures) => ({
  regex:
    `^(\\.\\./){${depth}}(?!(${assets.join('|')})/)[\\w-]+/` +
    (allowFixtures ? '(?!([\\w-]+/)*(test[A-Z]\\w*|fakeHost)$)' : '') +
    '.+',
  message: 'Import another folder through its index.ts; its other files are its own.',
});
// Tests drive the page through the fake host, which stands where the real one is injected.
const bridgeForTests = {
  ...bridgeInternals,
  group: [...bridgeInternals.group, '!**/bridge/fakeHost'],
};
const layerRules = Object.entries(layers).flatMap(([folder, allowed]) =>
  depths.flatMap((depth) => {
    const helpers = folder === 'testing';
    return [
      {
        files: filesAt(folder, depth, productionNames),
        rules: {
          'no-restricted-imports': [
            'error',
            {
              patterns: [
                helpers ? bridgeForTests : bridgeInternals,
                foreignFolder(depth, folder, allowed),
                deepImport(depth, helpers),
              ],
            },
          ],
        },
      },
      ...(helpers
        ? []
        : [
            {
              files: filesAt(folder, depth, testNames),
              rules: {
                'no-restricted-imports': [
                  'error',
                  {
                    patterns: [
                      bridgeForTests,
                      foreignFolder(depth, folder, [...allowed, ...forTests]),
                      deepImport(depth, true),
                    ],
                  },
                ],
              },
            },
          ]),
    ];
  }),
);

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
    rules: { 'no-restricted-syntax': 'off' },
  },
  ...layerRules,
  {
    files: ['foundations/bridge/**'],
    rules: {
      'no-restricted-imports': [
        'error',
        { patterns: [foreignFolder(2, 'foundations', []), deepImport(2, true)] },
      ],
    },
  },
  {
    // A cycle of modules, even through type imports, is a design question: inside a folder too.
    files: ['**/*.{ts,tsx}'],
    plugins: { 'import-x': importX },
    settings: {
      'import-x/extensions': ['.ts', '.tsx', '.js'],
      'import-x/parsers': { '@typescript-eslint/parser': ['.ts', '.tsx'] },
      'import-x/resolver-next': [createNodeResolver({ extensions: ['.ts', '.tsx', '.js'] })],
    },
    rules: { 'import-x/no-cycle': ['error', { includeTypes: true, ignoreExternal: true }] },
  },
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
