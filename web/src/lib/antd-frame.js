import { Alert, Avatar, Card, Col, Descriptions, Divider, Dropdown, Empty, Layout, Menu, Popconfirm, Progress, Radio, Result, Row, Select, Space, Spin, Statistic, Table, Tag } from 'ant-design-vue'

// The components the signed-in screens use beside those of lib/antd.js, registered by the frame
// when it loads (a plugin is applied once however often the frame is made).
const components = [Alert, Avatar, Card, Col, Descriptions, Divider, Dropdown, Empty, Layout, Menu, Popconfirm, Progress, Radio, Result, Row, Select, Space, Spin, Statistic, Table, Tag]

export default {
  install(app) {
    for (const c of components) app.use(c)
  },
}
