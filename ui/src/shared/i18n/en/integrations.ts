// The integrations view: the cloud MCP tab, the connect dialog and the instruction file.
export default {
  title: 'Integrations',
  subtitle: 'Connect outside tools to your recordings',
};
