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
  {
    // Tests drive the page through the fake host, which stands where the real one is injected.
    files: ['**/*.test.ts', '**/*.test.tsx', 'testing/**'],
    rules: {
      'no-restricted-imports': [
        'error',
        {
          patterns: [
            { ...bridgeInternals, group: [...bridgeInternals.group, '!**/bridge/fakeHost'] },
          ],
        },
      ],
    },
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
