// The components only the administration screens use, imported where they are
// used so the first screens' bundle does not carry them. In a <script setup> an
// import named AModal is what the template's <a-modal> resolves to.
export {
  Breadcrumb as ABreadcrumb,
  BreadcrumbItem as ABreadcrumbItem,
  Checkbox as ACheckbox,
  InputNumber as AInputNumber,
  Modal as AModal,
  Pagination as APagination,
  Switch as ASwitch,
  TabPane as ATabPane,
  Tabs as ATabs,
  Tooltip as ATooltip,
  Tree as ATree,
  TreeSelect as ATreeSelect,
} from 'ant-design-vue'
