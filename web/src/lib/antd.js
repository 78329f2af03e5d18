import { Button, ConfigProvider, Form, Input } from 'ant-design-vue'

// The components the sign-in screen draws, registered once by the application's entry (a-button,
// a-form-item, ...). Importing them one by one keeps the rest of the library out of the bundle;
// the other screens before sign-in import what else they draw, and the signed-in frame registers
// the others (lib/antd-frame.js) when it loads, so the sign-in page carries none of their code.
const components = [Button, ConfigProvider, Form, Input]

export default {
  install(app) {
    for (const c of components) app.use(c)
  },
}
