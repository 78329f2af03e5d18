import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath } from 'node:url'
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { brotliCompressSync, constants, gzipSync } from 'node:zlib'

const here = (p) => fileURLToPath(new URL(p, import.meta.url))
const outDir = here('../assets/assets')

// The server's page templates load the entries and their styles by these exact names: they keep
// them, and the server has browsers revalidate them on every load. Every other file is named
// after its content under h/, so that a browser may keep it for a year and an upgrade never mixes
// old and new code.
const pageFiles = new Set(['index.css', 'share.css', 'thirdapp.css', 'wiki.css', 'github-markdown-light.css'])

// Each text file of the build also as .gz and .br beside it, made once here: the server sends
// the form the browser accepts and never compresses a reply itself.
function precompress() {
  const compressible = /\.(js|css|svg|json|html|txt|map)$/
  const walk = (dir) =>
    readdirSync(dir).flatMap((name) => {
      const path = join(dir, name)
      return statSync(path).isDirectory() ? walk(path) : [path]
    })
  let out = outDir
  return {
    name: 'dravo-precompress',
    apply: 'build',
    configResolved(config) {
      out = config.build.outDir
    },
    closeBundle() {
      for (const path of walk(out)) {
        if (!compressible.test(path)) continue
        const bytes = readFileSync(path)
        if (bytes.length < 1024) continue
        const gz = gzipSync(bytes, { level: 9 })
        const br = brotliCompressSync(bytes, {
          params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
        })
        if (gz.length < bytes.length) writeFileSync(path + '.gz', gz)
        if (br.length < bytes.length) writeFileSync(path + '.br', br)
      }
    },
  }
}

// The modules the sign-in page runs and the style sheets they bring, named for the server's page
// template so that the browser asks for all of them at once with the page instead of learning of
// each only when the module before it has arrived (on a slow link every such wait costs a round
// trip): the entry's static imports and the sign-in screen with its own, as "preload-index.json"
// (names below the output folder; the entry itself and its own sheet, which the page names
// anyway, left out).
function preloadList() {
  return {
    name: 'dravo-preload-list',
    apply: 'build',
    generateBundle(_, bundle) {
      const chunks = Object.values(bundle).filter((c) => c.type === 'chunk')
      const entry = chunks.find((c) => c.isEntry && c.name === 'index')
      const login = chunks.find((c) => c.moduleIds.some((id) => id.endsWith('/src/views/LoginView.vue')))
      if (!entry || !login) throw new Error('preload list: the index entry or the sign-in screen is missing')
      const byName = new Map(chunks.map((c) => [c.fileName, c]))
      const seen = new Set()
      const walk = (c) => {
        if (seen.has(c.fileName)) return
        seen.add(c.fileName)
        for (const css of c.viteMetadata?.importedCss ?? []) seen.add(css)
        for (const i of c.imports) if (byName.has(i)) walk(byName.get(i))
      }
      walk(entry)
      walk(login)
      seen.delete(entry.fileName)
      for (const css of entry.viteMetadata?.importedCss ?? []) seen.delete(css)
      this.emitFile({ type: 'asset', fileName: 'preload-index.json', source: JSON.stringify([...seen].sort()) })
    },
  }
}

// The component library's imports straight from each component's folder instead of through its
// index, which names every component: the module graph then says which components a module
// really uses (the chunking below reads it), and the bundler reads only those.
function antdDirect() {
  const folder = here('./node_modules/ant-design-vue/es/')
  const names = new Map([['theme', { dir: 'theme', name: 'default' }]])
  for (const m of readFileSync(join(folder, 'components.js'), 'utf8').matchAll(/export \{([^}]*)\} from '\.\/([\w-]+)'/g)) {
    for (const spec of m[1].split(',').map((x) => x.trim())) {
      const [name, as] = spec.split(/\s+as\s+/)
      names.set(as || name, { dir: m[2], name })
    }
  }
  const statement = /\b(import|export)\s*\{([^}]*)\}\s*from\s*(['"])ant-design-vue\3/g
  return {
    name: 'dravo-antd-direct',
    enforce: 'post',
    transform(code, id) {
      if (!id.includes('/web/src/') || !code.includes('ant-design-vue')) return null
      let changed = false
      const out = code.replace(statement, (_, kind, list) => {
        changed = true
        return list
          .split(',')
          .map((x) => x.trim())
          .filter(Boolean)
          .map((spec) => {
            const [name, as = name] = spec.split(/\s+as\s+/)
            const to = names.get(name)
            if (!to) throw new Error(`${id}: ant-design-vue has no ${name}`)
            return `${kind} { ${to.name} as ${as} } from 'ant-design-vue/es/${to.dir}'`
          })
          .join(';\n')
      })
      return changed ? { code: out, map: null } : null
    },
  }
}

// The sign-in page and the signed-in frame in few files: the browser opens at most six
// connections to a server, so each file past the sixth waits for an earlier one to end, and on a
// slow link every such wait costs a round trip. What the sign-in page runs goes into four chunks
// beside the entry: what the document page runs too ("common", which the share page takes as
// well), what the share page runs too ("common-share"), what the partner page runs or may load
// ("boot"), and what the sign-in screen adds ("signin"). What only the application's entry runs
// stays in the entry. What the frame adds to that goes the same way into "frame-common",
// "frame-share" and "frame". The other pages' own modules stay where the bundler puts them.
// (A module given to a chunk brings along what it imports that no chunk was given, so every
// module of these pages is given one here, and none that the share or document page runs to a
// chunk those pages do not load.)
function firstChunks() {
  let groups = null
  const closure = (getModuleInfo, roots, dynamic) => {
    const seen = new Set()
    const stack = [...roots]
    while (stack.length) {
      const id = stack.pop()
      if (seen.has(id)) continue
      seen.add(id)
      const info = getModuleInfo(id)
      if (!info) continue
      stack.push(...info.importedIds, ...(dynamic ? info.dynamicallyImportedIds : []))
    }
    return seen
  }
  return (id, { getModuleIds, getModuleInfo }) => {
    if (!groups) {
      const ids = [...getModuleIds()]
      const find = (tail) => {
        const found = ids.find((m) => m.endsWith(tail))
        if (!found) throw new Error(`first chunks: ${tail} is missing`)
        return found
      }
      const [index, share, wiki, thirdapp, login, frameLayout] = ['/src/entries/index.js', '/src/entries/share.js', '/src/entries/wiki.js', '/src/entries/thirdapp.js', '/src/views/LoginView.vue', '/src/layouts/FrameLayout.vue'].map(find)
      const entry = closure(getModuleInfo, [index], false)
      const screen = closure(getModuleInfo, [login], false)
      const shared = closure(getModuleInfo, [share], false)
      const documents = closure(getModuleInfo, [wiki], false)
      const partner = closure(getModuleInfo, [thirdapp], true)
      if ([...entry, ...screen].some((m) => m.endsWith('/ant-design-vue/es/index.js')))
        throw new Error('first chunks: a module of the sign-in page imports the whole component library')
      groups = new Map()
      for (const m of [...entry, ...screen]) {
        if (m === index) continue
        if (shared.has(m) || documents.has(m)) groups.set(m, documents.has(m) ? 'common' : 'common-share')
        else if (entry.has(m) && partner.has(m)) groups.set(m, 'boot')
        else if (!entry.has(m)) groups.set(m, 'signin')
      }
      for (const m of closure(getModuleInfo, [frameLayout], false)) {
        if (groups.has(m) || entry.has(m)) continue
        groups.set(m, documents.has(m) ? 'frame-common' : shared.has(m) ? 'frame-share' : 'frame')
      }
    }
    return groups.get(id)
  }
}

export default defineConfig({
  base: '/assets/assets/',
  plugins: [vue(), antdDirect(), preloadList(), precompress()],
  resolve: { alias: { '@': here('./src') } },
  // The hashing worker is named after its content too.
  worker: { rollupOptions: { output: { entryFileNames: 'h/[name]-[hash].js' } } },
  build: {
    outDir,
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
        manualChunks: firstChunks(),
        chunkFileNames: 'h/[name]-[hash].js',
        assetFileNames: (asset) => {
          const name = asset.names?.[0] ?? asset.name ?? ''
          return pageFiles.has(name) ? '[name][extname]' : 'h/[name]-[hash][extname]'
        },
      },
    },
  },
})
