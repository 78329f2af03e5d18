import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath } from 'node:url'

const here = (p) => fileURLToPath(new URL(p, import.meta.url))

// The server embeds everything under assets/assets/ and its page templates load
// index.js, share.js, thirdapp.js and wiki.js (with their .css) by these exact names, so the
// output names carry no content hash.
export default defineConfig({
  base: '/assets/assets/',
  plugins: [vue()],
  resolve: { alias: { '@': here('./src') } },
  build: {
    outDir: here('../assets/assets'),
    emptyOutDir: true,
    target: 'es2020',
    cssCodeSplit: true,
    modulePreload: { polyfill: false },
    reportCompressedSize: true,
    chunkSizeWarningLimit: 1200,
    rollupOptions: {
      input: {
        index: here('./src/entries/index.js'),
        share: here('./src/entries/share.js'),
        thirdapp: here('./src/entries/thirdapp.js'),
        wiki: here('./src/entries/wiki.js'),
      },
      output: {
        entryFileNames: '[name].js',
        chunkFileNames: 'chunk-[name].js',
        assetFileNames: '[name][extname]',
      },
    },
  },
})
