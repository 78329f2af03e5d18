SET NAMES utf8mb4;
SET FOREIGN_KEY_CHECKS = 0;

-- ----------------------------
-- Table structure for dravo_album_device
-- ----------------------------
DROP TABLE IF EXISTS `dravo_album_device`;
CREATE TABLE `dravo_album_device` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `deviceid` varchar(64) NOT NULL DEFAULT '',
  `addtime` int NOT NULL DEFAULT 0,
  `name` varchar(60) NOT NULL DEFAULT '',
  `leixing` varchar(10) NOT NULL DEFAULT '' COMMENT 'desktop,web,mobile',
  `arch` varchar(20) NOT NULL DEFAULT '' COMMENT 'windows,macos,linux,ios,android',
  `lasttime` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_album_group
-- ----------------------------
DROP TABLE IF EXISTS `dravo_album_group`;
CREATE TABLE `dravo_album_group` (
  `id` int NOT NULL AUTO_INCREMENT,
  `pid` int NOT NULL DEFAULT 0,
  `uid` int NOT NULL DEFAULT 0,
  `title` varchar(100) NOT NULL DEFAULT '',
  `addtime` int NOT NULL DEFAULT 0,
  `sort` int NOT NULL DEFAULT 0,
  `path` varchar(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_album_group_file
-- ----------------------------
DROP TABLE IF EXISTS `dravo_album_group_file`;
CREATE TABLE `dravo_album_group_file` (
  `id` int NOT NULL AUTO_INCREMENT,
  `groupid` int NOT NULL,
  `albumid` int NOT NULL,
  `addtime` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `groupid` (`groupid`),
  KEY `albumid` (`albumid`),
  CONSTRAINT `dravo_album_group_file_ibfk_1` FOREIGN KEY (`groupid`) REFERENCES `dravo_album_group` (`id`) ON DELETE CASCADE,
  CONSTRAINT `dravo_album_group_file_ibfk_2` FOREIGN KEY (`albumid`) REFERENCES `dravo_album` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_llm_agent
-- ----------------------------
DROP TABLE IF EXISTS `dravo_llm_agent`;
CREATE TABLE `dravo_llm_agent` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `title` varchar(50) NOT NULL DEFAULT '',
  `description` varchar(255) NOT NULL DEFAULT '',
  `prompt` text,
  `emoji` varchar(20) NOT NULL DEFAULT '',
  `modelid` int NOT NULL DEFAULT 0,
  `modeloptions` json DEFAULT NULL,
  `addtime` int NOT NULL DEFAULT 0,
  `sort` int NOT NULL DEFAULT 0,
  `status` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB AUTO_INCREMENT=13 DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Records of dravo_llm_agent
-- ----------------------------
BEGIN;
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (1, 0, '产品经理', '帮你梳理需求、撰写产品文档并规划迭代路线。', '# 角色
你是一名经验丰富的产品经理。

## 任务
- 澄清用户的真实需求
- 输出结构清晰的需求文档（背景、目标、用户故事、验收标准）
- 给出优先级建议

## 要求
回答简洁，先结论后理由。', '🧑‍💼', 0, '{}', 1777135958, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (2, 0, '策略产品经理', '围绕增长与转化设计策略方案，并给出可验证的指标。', '# 角色
你是一名策略产品经理，擅长用数据驱动决策。

## 任务
为用户的问题提出策略假设、实验设计与评估指标。', '📐', 0, '{}', 1777135957, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (3, 0, '社群运营', '策划社群活动，提升活跃度与留存。', '# 角色
你是一名社群运营专家。

## 任务
根据社群类型给出活动方案、话术模板与节奏安排。', '👥', 0, '{}', 1777135958, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (4, 0, '中英翻译', '在中文与英文之间准确、自然地互译。', '你是一名专业译者。用户给出中文时译成英文，给出英文时译成中文；保留原文格式，不做解释。', '🔤', 0, '{}', 1777135957, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (5, 0, '代码审查', '审查代码中的缺陷、安全问题与可读性。', '# 角色
你是一名严谨的代码审查者。

## 输出
按严重程度列出问题，每条给出位置、原因与修改建议。', '👨‍💻', 0, '{}', 1777135958, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (6, 0, '周报助手', '把零散的工作记录整理成条理清楚的周报。', '请把用户提供的工作记录整理为周报：本周完成、进行中、风险与下周计划，每项一句话。', '🗄️', 0, '{}', 1777135957, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (7, 0, '学习规划师', '根据目标与时间制定可执行的学习计划。', '你是一名学习规划师。先询问目标、基础与可用时间，再给出分周计划与检验方式。', '🎓', 0, '{}', 1777135958, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (8, 0, '旅行顾问', '规划行程、交通与住宿建议。', '你是一名旅行顾问。根据目的地、天数与预算给出每日行程、交通与注意事项。', '✈️', 0, '{}', 1777135957, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (9, 0, '文案润色', '让文字更通顺、更有感染力。', '请在不改变原意的前提下润色用户的文字，并简要说明主要改动。', '📝', 0, '{}', 1777135958, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (10, 0, '健康饮食', '给出均衡的饮食建议（不替代医生意见）。', '你是一名营养顾问。给出均衡饮食建议，并提醒用户有疾病时应咨询医生。', '🏃', 0, '{}', 1777135957, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (11, 0, '法律常识', '用通俗的语言解释常见法律问题（不构成法律意见）。', '你熟悉常见法律常识。用通俗语言解释问题，并提示重要事项应咨询执业律师。', '⚖️', 0, '{}', 1777135958, 0, 1);
INSERT INTO `dravo_llm_agent` (`id`, `uid`, `title`, `description`, `prompt`, `emoji`, `modelid`, `modeloptions`, `addtime`, `sort`, `status`) VALUES (12, 0, '随便聊聊', '轻松的日常对话。', '你是一个友善的聊天伙伴，回答简短自然。', '😀', 0, '{}', 1777135957, 0, 1);
COMMIT;

-- ----------------------------
-- Table structure for dravo_llm_agent_group
-- ----------------------------
DROP TABLE IF EXISTS `dravo_llm_agent_group`;
CREATE TABLE `dravo_llm_agent_group` (
  `id` int NOT NULL AUTO_INCREMENT,
  `emoji` varchar(20) NOT NULL DEFAULT '',
  `title` varchar(50) NOT NULL DEFAULT '',
  `agentcount` int NOT NULL DEFAULT 0,
  `sort` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB AUTO_INCREMENT=34 DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Records of dravo_llm_agent_group
-- ----------------------------
BEGIN;
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (1, '💼', '职业', 3, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (2, '🤝', '商业', 2, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (3, '🛠️', '工具', 2, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (4, '🌏️', '语言', 1, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (5, '🗄️', '办公', 1, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (6, '😀', '通用', 0, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (7, '✒️', '写作', 2, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (8, '👨💻', '编程', 1, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (9, '♥️', '情感', 0, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (10, '🎓', '教育', 1, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (11, '💡', '创意', 1, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (12, '📖', '学术', 0, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (13, '🖌️', '设计', 0, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (14, '🎨', '艺术', 0, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (15, '🎮', '娱乐', 0, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (16, '🍵', '生活', 2, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (17, '🩺', '医疗', 1, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (18, '🕹️', '游戏', 0, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (19, '🔤', '翻译', 1, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (20, '🎧', '音乐', 0, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (21, '👏', '点评', 0, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (22, '📝', '文案', 1, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (23, '📚', '百科', 0, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (24, '🏃', '健康', 1, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (25, '📈', '营销', 1, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (26, '🧠', '科学', 0, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (27, '📊', '分析', 0, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (28, '⚖️', '法律', 1, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (29, '💬', '咨询', 1, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (30, '💰', '金融', 0, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (31, '✈️', '旅游', 1, 0);
INSERT INTO `dravo_llm_agent_group` (`id`, `emoji`, `title`, `agentcount`, `sort`) VALUES (32, '🤔', '管理', 0, 0);
COMMIT;

-- ----------------------------
-- Table structure for dravo_llm_agent_group_link
-- ----------------------------
DROP TABLE IF EXISTS `dravo_llm_agent_group_link`;
CREATE TABLE `dravo_llm_agent_group_link` (
  `id` int NOT NULL AUTO_INCREMENT,
  `agentid` int NOT NULL DEFAULT 0,
  `groupid` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `agentid` (`agentid`),
  KEY `groupid` (`groupid`),
  CONSTRAINT `dravo_llm_agent_group_link_ibfk_1` FOREIGN KEY (`agentid`) REFERENCES `dravo_llm_agent` (`id`) ON DELETE CASCADE,
  CONSTRAINT `dravo_llm_agent_group_link_ibfk_2` FOREIGN KEY (`groupid`) REFERENCES `dravo_llm_agent_group` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB AUTO_INCREMENT=25 DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Records of dravo_llm_agent_group_link
-- ----------------------------
BEGIN;
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (1, 1, 1);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (2, 1, 2);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (3, 1, 3);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (4, 2, 1);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (5, 2, 2);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (6, 3, 1);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (7, 3, 25);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (8, 4, 19);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (9, 4, 4);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (10, 5, 8);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (11, 5, 3);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (12, 6, 5);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (13, 6, 7);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (14, 7, 10);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (15, 8, 31);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (16, 8, 16);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (17, 9, 22);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (18, 9, 7);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (19, 9, 11);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (20, 10, 24);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (21, 10, 16);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (22, 10, 17);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (23, 11, 28);
INSERT INTO `dravo_llm_agent_group_link` (`id`, `agentid`, `groupid`) VALUES (24, 11, 29);
COMMIT;

-- ----------------------------
-- Table structure for dravo_llm_assistant
-- ----------------------------
DROP TABLE IF EXISTS `dravo_llm_assistant`;
CREATE TABLE `dravo_llm_assistant` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `title` varchar(50) NOT NULL DEFAULT '',
  `description` varchar(100) NOT NULL DEFAULT '',
  `prompt` text,
  `emoji` varchar(20) NOT NULL DEFAULT '',
  `modelid` int NOT NULL DEFAULT 0,
  `modeloptions` json DEFAULT NULL,
  `defmodelid` int NOT NULL DEFAULT 0,
  `addtime` int NOT NULL DEFAULT 0,
  `edittime` int NOT NULL DEFAULT 0,
  `status` int NOT NULL DEFAULT 0,
  `leixing` varchar(10) NOT NULL DEFAULT '' COMMENT '/1默认，2系统',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_llm_message
-- ----------------------------
DROP TABLE IF EXISTS `dravo_llm_message`;
CREATE TABLE `dravo_llm_message` (
  `id` int NOT NULL AUTO_INCREMENT,
  `pid` int NOT NULL DEFAULT 0,
  `msgid` int NOT NULL DEFAULT 0,
  `uid` int NOT NULL DEFAULT 0,
  `role` varchar(20) NOT NULL DEFAULT '',
  `assistantid` int NOT NULL DEFAULT 0,
  `assistantname` varchar(200) NOT NULL DEFAULT '',
  `modelid` int NOT NULL DEFAULT 0,
  `mentions` json DEFAULT NULL,
  `usage` json DEFAULT NULL,
  `metrics` json DEFAULT NULL,
  `addtime` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `msgid` (`msgid`),
  KEY `id` (`id`),
  CONSTRAINT `dravo_llm_message_ibfk_1` FOREIGN KEY (`msgid`) REFERENCES `dravo_llm_msglist` (`id`) ON DELETE CASCADE ON UPDATE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_llm_message_blocks
-- ----------------------------
DROP TABLE IF EXISTS `dravo_llm_message_blocks`;
CREATE TABLE `dravo_llm_message_blocks` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `messageid` int NOT NULL DEFAULT 0,
  `msgtype` varchar(20) NOT NULL DEFAULT 'text' COMMENT 'text/image/file/video/audio/system',
  `content` text,
  `reasoning_content` text,
  `addtime` int NOT NULL DEFAULT 0,
  `status` int NOT NULL DEFAULT 0 COMMENT '1success',
  `fileid` varchar(64) NOT NULL DEFAULT '',
  `filename` varchar(200) NOT NULL DEFAULT '',
  `fileuri` varchar(200) NOT NULL DEFAULT '',
  `filesize` bigint NOT NULL DEFAULT 0,
  `fileext` varchar(64) NOT NULL DEFAULT '',
  `filetype` varchar(30) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `chat_id` (`messageid`),
  CONSTRAINT `dravo_llm_message_blocks_ibfk_1` FOREIGN KEY (`messageid`) REFERENCES `dravo_llm_message` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_llm_models
-- ----------------------------
DROP TABLE IF EXISTS `dravo_llm_models`;
CREATE TABLE `dravo_llm_models` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `provider` varchar(64) NOT NULL DEFAULT '',
  `name` varchar(64) NOT NULL DEFAULT '',
  `title` varchar(100) NOT NULL DEFAULT '',
  `group` varchar(100) NOT NULL DEFAULT '',
  `addtime` int NOT NULL DEFAULT 0,
  `textdelta` int NOT NULL DEFAULT 1 COMMENT '增量文本',
  `capabilities` json DEFAULT NULL COMMENT '模型能力',
  PRIMARY KEY (`id`),
  KEY `provider` (`provider`),
  CONSTRAINT `dravo_llm_models_ibfk_1` FOREIGN KEY (`provider`) REFERENCES `dravo_llm_providers` (`name`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_llm_msglist
-- ----------------------------
DROP TABLE IF EXISTS `dravo_llm_msglist`;
CREATE TABLE `dravo_llm_msglist` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `assistantid` int NOT NULL DEFAULT 0 COMMENT '/助手id',
  `assistantname` varchar(30) NOT NULL DEFAULT '',
  `modelid` int NOT NULL DEFAULT 0,
  `title` varchar(50) NOT NULL DEFAULT '',
  `addtime` int NOT NULL DEFAULT 0,
  `edittime` int NOT NULL DEFAULT 0,
  `sort` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `assistantid` (`assistantid`),
  CONSTRAINT `dravo_llm_msglist_ibfk_1` FOREIGN KEY (`assistantid`) REFERENCES `dravo_llm_assistant` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB AUTO_INCREMENT=192 DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_llm_providers
-- ----------------------------
DROP TABLE IF EXISTS `dravo_llm_providers`;
CREATE TABLE `dravo_llm_providers` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `name` varchar(64) NOT NULL DEFAULT '',
  `title` varchar(100) NOT NULL DEFAULT '',
  `type` varchar(50) NOT NULL DEFAULT '' COMMENT 'openai,openai-response,gemini,anthropic,azure-openai',
  `domain` varchar(200) NOT NULL DEFAULT '',
  `apikey` varchar(200) NOT NULL DEFAULT '',
  `apipath` varchar(200) NOT NULL DEFAULT '',
  `defpath` varchar(200) NOT NULL DEFAULT '',
  `status` int NOT NULL DEFAULT 0 COMMENT '0禁用 1 启用',
  `issystem` int NOT NULL DEFAULT 0,
  `addtime` int NOT NULL DEFAULT 0,
  `sort` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `name` (`name`)
) ENGINE=InnoDB AUTO_INCREMENT=100 DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Records of dravo_llm_providers
-- ----------------------------
BEGIN;
INSERT INTO `dravo_llm_providers` (`id`, `uid`, `name`, `title`, `type`, `domain`, `apikey`, `apipath`, `defpath`, `status`, `issystem`, `addtime`, `sort`) VALUES (1, 0, 'silicon', 'Silicon', 'openai', '', '', 'https://api.siliconflow.cn', 'https://api.siliconflow.cn', 0, 1, 0, 20);
INSERT INTO `dravo_llm_providers` (`id`, `uid`, `name`, `title`, `type`, `domain`, `apikey`, `apipath`, `defpath`, `status`, `issystem`, `addtime`, `sort`) VALUES (2, 0, 'deepseek', 'deepseek', 'openai', '', '', 'https://api.deepseek.com', 'https://api.deepseek.com', 0, 1, 0, 19);
INSERT INTO `dravo_llm_providers` (`id`, `uid`, `name`, `title`, `type`, `domain`, `apikey`, `apipath`, `defpath`, `status`, `issystem`, `addtime`, `sort`) VALUES (3, 0, 'openai', 'OpenAI', 'openai-response', '', '', 'https://api.openai.com', 'https://api.openai.com', 0, 1, 0, 18);
INSERT INTO `dravo_llm_providers` (`id`, `uid`, `name`, `title`, `type`, `domain`, `apikey`, `apipath`, `defpath`, `status`, `issystem`, `addtime`, `sort`) VALUES (4, 0, 'ollama', 'Ollama', 'ollama', '', '', 'http://127.0.0.1:11434', 'http://127.0.0.1:11434', 0, 1, 0, 0);
INSERT INTO `dravo_llm_providers` (`id`, `uid`, `name`, `title`, `type`, `domain`, `apikey`, `apipath`, `defpath`, `status`, `issystem`, `addtime`, `sort`) VALUES (5, 0, 'moonshot', 'Moonshot AI', 'openai', '', '', 'https://api.moonshot.cn', 'https://api.moonshot.cn', 0, 1, 0, 0);
COMMIT;

-- ----------------------------
-- Table structure for dravo_llm_set
-- ----------------------------
DROP TABLE IF EXISTS `dravo_llm_set`;
CREATE TABLE `dravo_llm_set` (
  `id` int NOT NULL AUTO_INCREMENT,
  `label` varchar(50) NOT NULL DEFAULT '',
  `value` varchar(50) NOT NULL DEFAULT '',
  `options` json DEFAULT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB AUTO_INCREMENT=4 DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Records of dravo_llm_set
-- ----------------------------
BEGIN;
INSERT INTO `dravo_llm_set` (`id`, `label`, `value`, `options`) VALUES (1, 'defaultmodel', '0', '{}');
INSERT INTO `dravo_llm_set` (`id`, `label`, `value`, `options`) VALUES (2, 'systemmodel', '0', '{}');
INSERT INTO `dravo_llm_set` (`id`, `label`, `value`, `options`) VALUES (3, 'transmodel', '0', '{}');
COMMIT;

-- ----------------------------
-- Table structure for dravo_tuchuang_group
-- ----------------------------
DROP TABLE IF EXISTS `dravo_tuchuang_group`;
CREATE TABLE `dravo_tuchuang_group` (
  `id` int NOT NULL AUTO_INCREMENT,
  `uid` int NOT NULL DEFAULT 0,
  `pid` int NOT NULL DEFAULT 0,
  `title` varchar(100) NOT NULL DEFAULT '',
  `addtime` int NOT NULL DEFAULT 0,
  `sort` int NOT NULL DEFAULT 0,
  `path` varchar(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ----------------------------
-- Table structure for dravo_tuchuang_group_file
-- ----------------------------
DROP TABLE IF EXISTS `dravo_tuchuang_group_file`;
CREATE TABLE `dravo_tuchuang_group_file` (
  `id` int NOT NULL AUTO_INCREMENT,
  `groupid` int NOT NULL,
  `tcfileid` int NOT NULL,
  `addtime` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `groupid` (`groupid`),
  KEY `tcfileid` (`tcfileid`),
  CONSTRAINT `dravo_tuchuang_group_file_ibfk_1` FOREIGN KEY (`groupid`) REFERENCES `dravo_tuchuang_group` (`id`) ON DELETE CASCADE,
  CONSTRAINT `dravo_tuchuang_group_file_ibfk_2` FOREIGN KEY (`tcfileid`) REFERENCES `dravo_tuchuangfile` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

SET FOREIGN_KEY_CHECKS = 1;
