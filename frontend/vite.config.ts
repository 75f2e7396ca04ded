import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// The desktop window serves the build from tessary:// under a policy without 'unsafe-eval' or
// inline scripts: Vue's runtime build (templates compiled here), no module preload polyfill
// injected inline.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  resolve: { alias: { vue: 'vue/dist/vue.runtime.esm-bundler.js' } },
  define: {
    __VUE_OPTIONS_API__: 'true',
    __VUE_PROD_DEVTOOLS__: 'false',
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
  },
  build: {
    outDir: process.env.TESSARY_FRONTEND_OUT || 'dist',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2000,
    target: 'es2020',
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.ts'],
    // A loaded machine may take seconds to mount a component; a test that fails asserts what
    // it saw, never that it was quick.
    testTimeout: 60000,
    hookTimeout: 60000,
  },
});
