import { Alert, Button, Card, Col, ConfigProvider, Divider, Form, Input, Radio, Result, Row, Space, Spin } from 'ant-design-vue'

// The components of the screens before sign-in (installation, sign-in, registration, password
// reset), registered once by the application's entry (a-button, a-form-item, ...). Importing them
// one by one keeps the rest of the library out of the bundle; the signed-in frame registers the
// others (lib/antd-frame.js) when it loads, so the sign-in page carries none of their code.
const components = [Alert, Button, Card, Col, ConfigProvider, Divider, Form, Input, Radio, Result, Row, Space, Spin]

export default {
  install(app) {
    for (const c of components) app.use(c)
  },
}
