import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import tseslint from 'typescript-eslint';

export default tseslint.config(
  { ignores: ['dist/', 'node_modules/', '.stryker-tmp/', 'reports/', 'stryker-setup-*.js'] },
  js.configs.recommended,
  tseslint.configs.recommended,
  reactHooks.configs.flat.recommended,
  {
    rules: {
      // `eslint .` passes on warnings, so a missing dependency would go unseen.
      'react-hooks/exhaustive-deps': 'error',
      // Destructuring a key away to copy the rest is how a field is dropped here.
      '@typescript-eslint/no-unused-vars': ['error', { ignoreRestSiblings: true }],
    },
  },
);
