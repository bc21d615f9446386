// The integrations view: the cloud MCP tab, the connect dialog and the instruction file.
export default {
  title: 'Интеграции',
  subtitle: 'Подключите внешние инструменты к вашим записям',
};
