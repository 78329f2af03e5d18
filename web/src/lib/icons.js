import {
  AppstoreOutlined,
  ContactsFilled,
  CopyFilled,
  DashboardOutlined,
  DatabaseFilled,
  FileMarkdownFilled,
  IdcardFilled,
  LaptopOutlined,
  PropertySafetyOutlined,
  SaveFilled,
  SettingFilled,
  ShareAltOutlined,
  UserOutlined,
} from '@ant-design/icons-vue'

// Menu rows name their icon by the icon set's component name. Only the icons that
// menus can name are listed, so the bundle does not carry the whole set; a name
// that is not listed falls back to a neutral icon.
const icons = {
  AppstoreOutlined,
  ContactsFilled,
  CopyFilled,
  DashboardOutlined,
  DatabaseFilled,
  FileMarkdownFilled,
  IdcardFilled,
  LaptopOutlined,
  PropertySafetyOutlined,
  SaveFilled,
  SettingFilled,
  ShareAltOutlined,
  UserOutlined,
}

export function iconFor(name) {
  return icons[name] || AppstoreOutlined
}
