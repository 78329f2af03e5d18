import {
  Alert,
  Avatar,
  Button,
  Card,
  Col,
  ConfigProvider,
  Descriptions,
  Divider,
  Dropdown,
  Empty,
  Form,
  Input,
  Layout,
  Menu,
  Popconfirm,
  Progress,
  Radio,
  Result,
  Row,
  Select,
  Space,
  Spin,
  Statistic,
  Table,
  Tag,
} from 'ant-design-vue'

// The components the application uses, registered once (a-button, a-form-item, ...).
// Importing them one by one keeps the rest of the library out of the bundle.
const components = [
  Alert, Avatar, Button, Card, Col, ConfigProvider, Descriptions, Divider, Dropdown, Empty,
  Form, Input, Layout, Menu, Popconfirm, Progress, Radio, Result, Row, Select, Space, Spin,
  Statistic, Table, Tag,
]

export default {
  install(app) {
    for (const c of components) app.use(c)
  },
}
